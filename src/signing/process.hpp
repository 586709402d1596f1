#pragma once

#include "util/error.hpp"

#include <filesystem>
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

// The program that `run_process` would start for `name`, found without running it: `name` itself when it
// holds a slash, else the first executable regular file of that name in the directories of PATH (an empty
// entry is the working directory; without PATH, the system's default search path). The system error
// (ENOENT when nothing is found) otherwise.
Result<std::filesystem::path> find_program(const std::string& name);

} // namespace cvk::signing
