#pragma once

#include "util/error.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace cvk::signing {

// Where a child's standard error goes: collected whole, or handed on line by line as it comes.
class ChildStderr {
public:
  using LineHandler = std::function<void(std::string_view line)>;
  // Collected into ProcessOutput::err.
  static ChildStderr capture() { return ChildStderr(nullptr); }
  // Each line given to `line` as soon as it is complete, without its line feed; a last line that has none when
  // the child ends, and a line longer than 64 KiB in pieces of at most that (cut between characters), are given
  // as lines too. Nothing goes into ProcessOutput::err.
  static ChildStderr by_line(LineHandler line) { return ChildStderr(std::move(line)); }
  const LineHandler& line_handler() const { return m_line; }

private:
  explicit ChildStderr(LineHandler line) : m_line(std::move(line)) {}
  LineHandler m_line;
};

struct ProcessOutput {
  bool success = false; // exited normally with status 0
  std::string out;
  std::string err;
};

// Run `args[0]` (looked up on PATH when it has no slash) with `args`, standard input from the null device,
// standard output captured whole, standard error as `stderr_mode` says, and wait for it. The system error when it
// cannot be started or awaited.
Result<ProcessOutput> run_process(const std::vector<std::string>& args, const ChildStderr& stderr_mode);

// The program that `run_process` would start for `name`, found without running it: `name` itself when it
// holds a slash, else the first executable regular file of that name in the directories of PATH (an empty
// entry is the working directory; without PATH, the system's default search path). The system error
// (ENOENT when nothing is found) otherwise.
Result<std::filesystem::path> find_program(const std::string& name);

} // namespace cvk::signing
