#pragma once

#include "arguments/cli.hpp"
#include "arguments/parse.hpp"
#include "util/error.hpp"

#include <vector>

namespace cvk::app {

// Every subcommand as the parser sees it (name, help, options), in the order the help lists them.
std::vector<arguments::SubcommandSyntax> subcommand_syntax();

// Run the chosen subcommand of `options`; its error, unchanged.
Status run_command(const arguments::Cli& options);

} // namespace cvk::app
