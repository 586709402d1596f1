#pragma once

#include "arguments/cli.hpp"
#include "util/error.hpp"

namespace cvk::commands {

// The `init` subcommand: enrollment token, public key, manifest, optional pre-enrollment, config.json.
Status init(const arguments::Cli& options, const arguments::InitCmds& cmds);

} // namespace cvk::commands
