#pragma once

#include "arguments/cli.hpp"
#include "util/error.hpp"

namespace cvk::app {

// The `identity` subcommand: write the device identity file, optionally with pre-enrolled credentials.
Status identity_command(const arguments::IdentityCmds& cmds);

} // namespace cvk::app
