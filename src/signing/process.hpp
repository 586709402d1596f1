#pragma once

#include "util/error.hpp"

#include <string>
#include <vector>

namespace cvk::signing {

enum class ChildStderr {
  capture,   // collected into ProcessOutput::err
  to_stdout, // written to this program's standard output as it comes
};

struct ProcessOutput {
  bool success = false; // exited normally with status 0
  std::string out;
  std::string err;
};

// Run `args[0]` (looked up on PATH when it has no slash) with `args`, standard input from the null device,
// standard output captured whole, and wait for it. The system error when it cannot be started or awaited.
Result<ProcessOutput> run_process(const std::vector<std::string>& args, ChildStderr stderr_mode);

} // namespace cvk::signing
