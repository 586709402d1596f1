#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace cvk::test {

// A fresh directory for one test with a working directory `work()` and a home directory `home()`.
// It is removed when the test passed and kept (its path printed) when it failed.
class Sandbox {
public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::filesystem::path& root() const { return m_root; }
  std::filesystem::path work() const { return m_root / "work"; }
  std::filesystem::path home() const { return m_root / "home"; }

  // Write `content` to `relative` below work(), creating parent directories.
  std::filesystem::path write(const std::filesystem::path& relative, const std::string& content) const;
  // Read a file below work() (or an absolute path).
  std::string read(const std::filesystem::path& relative) const;

private:
  std::filesystem::path m_root;
};

struct RunResult {
  int exit_code = -1; // the exit status, or 128 + signal number
  std::string out;
  std::string err;
};

struct RunOptions {
  std::filesystem::path cwd;                             // default: the sandbox's work()
  std::map<std::string, std::optional<std::string>> env; // set (value) or unset (nullopt) variables
  std::string stdin_text;                                // what the child reads on standard input
};

// Run a program with `args` (args[0] is the program) in an environment cleaned of CORVANE_* and proxy
// variables, with HOME and TMPDIR pointing into the sandbox. Output is captured whole.
RunResult run_program(const Sandbox& sandbox, const std::vector<std::string>& args, const RunOptions& options = {});

// Run the built cvk binary with `args` (without the program name).
RunResult run_cvk(const Sandbox& sandbox, const std::vector<std::string>& args, const RunOptions& options = {});

// Path of the built cvk binary.
std::filesystem::path cvk_binary();

// The pid of a running cvk whose command line holds `marker` (a test's own option value), or 0.
pid_t cvk_running_with(const std::string& marker);

} // namespace cvk::test
