#pragma once

#include "arguments/cli.hpp"
#include "util/error.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace cvk::arguments {

// How a command line ends without running a subcommand: help, version or a usage error, with the texts
// for standard output and standard error and the exit status.
struct ParseExit {
  int status = 0;
  std::string out;
  std::string err;
};

// The options record, or how the process ends instead.
using ParseOutcome = std::variant<Cli, ParseExit>;

// Parse `args` (args[0] is the program name) and the environment into the options record, or into the
// help, version or usage error that ends the process.
ParseOutcome parse_arguments(const std::vector<std::string>& args);

// Parse the command line and the environment into the options record. A usage error, a help or a version
// request ends the process here (exit status 2, 0 and 0).
Cli parse_command_line(int argc, const char* const* argv);

// Resolve a leading "~" component of `path` against the user's home directory; an error with an empty
// message when the home directory cannot be determined.
Result<std::filesystem::path> expand_home_prefix(std::string_view path);

namespace testing {
// Make the home directory lookup answer `home` (std::nullopt: it cannot be determined) instead of asking
// $HOME and the password database, until restore_home_lookup() (tests only).
void fake_home_directory(std::optional<std::string> home);
void restore_home_lookup();
} // namespace testing

} // namespace cvk::arguments
