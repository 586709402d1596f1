#pragma once

#include "arguments/cli.hpp"
#include "util/error.hpp"

namespace cvk::commands {

// The `identity` subcommand: write the device identity file, optionally with pre-enrolled credentials.
Status identity(const arguments::Cli& options, const arguments::IdentityCmds& cmds);

} // namespace cvk::commands
