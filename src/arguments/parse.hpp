#pragma once

#include "arguments/cli.hpp"
#include "util/error.hpp"

#include <filesystem>
#include <string_view>

namespace cvk::arguments {

// Parse the command line and the environment into the options record. A usage error, a help or a version
// request ends the process here (exit status 2, 0 and 0).
Cli parse_command_line(int argc, const char* const* argv);

// Resolve a leading "~" component of `path` against the user's home directory; an error with an empty
// message when the home directory cannot be determined.
Result<std::filesystem::path> expand_home_prefix(std::string_view path);

} // namespace cvk::arguments
