#pragma once

#include "arguments/cli.hpp"
#include "util/error.hpp"

namespace cvk::app {

// The process entry: parse, switch to the external signing method when a command is given, run the
// subcommand, report a failure; returns the exit status.
int run_main(int argc, const char* const* argv);

// Run the chosen subcommand of `options`.
Status run_command(const arguments::Cli& options);

} // namespace cvk::app
