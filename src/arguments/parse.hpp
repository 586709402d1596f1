#pragma once

#include "arguments/cli.hpp"
#include "util/error.hpp"
#include "util/home.hpp"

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

} // namespace cvk::arguments
