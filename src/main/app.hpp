#pragma once

#include "arguments/cli.hpp"
#include "util/error.hpp"

namespace cvk::app {

// The process entry: parse, store the options, run the subcommand, report; returns the exit status.
int run_main(int argc, const char* const* argv);

// Run the chosen subcommand of the stored options record.
Status run_command(const arguments::Cli& cli);

// The `zephyr` subcommand: ensure a manifest, prepare the image uncompressed, release it.
Status zephyr_sequence(const arguments::ZephyrCmds& cmds);

} // namespace cvk::app
