#pragma once

#include "util/error.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace cvk::signing {

// Where a child's standard error goes.
class ChildStderr {
public:
  // Collected into ProcessOutput::err.
  static ChildStderr capture() { return ChildStderr(-1); }
  // Written to this program's file descriptor `fd` as it comes.
  static ChildStderr pass_to(int fd) { return ChildStderr(fd); }
  bool captured() const { return m_fd < 0; }
  int fd() const { return m_fd; }

private:
  explicit ChildStderr(int fd) : m_fd(fd) {}
  int m_fd;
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
