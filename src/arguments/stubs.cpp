// Placeholders until the command-line parser lands.
#include "arguments/parse.hpp"

#include <cstdio>
#include <cstdlib>

namespace cvk::arguments {

Cli parse_command_line(int, const char* const*) {
  std::fputs("error: the command line parser is not built yet\n", stderr);
  std::exit(2);
}

Result<std::filesystem::path> expand_home_prefix(std::string_view path) { return std::filesystem::path(path); }

} // namespace cvk::arguments
