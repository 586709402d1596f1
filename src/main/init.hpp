#pragma once

#include "arguments/cli.hpp"
#include "util/error.hpp"

namespace cvk::app {

// The `init` subcommand: enrollment token, public key, manifest, optional pre-enrollment, config.json.
Status init_command(const arguments::InitCmds& cmds);

} // namespace cvk::app
