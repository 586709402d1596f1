#pragma once

#include "arguments/cli.hpp"
#include "util/error.hpp"

namespace cvk::commands {

// The `keygen` subcommand: create or reuse the signing method's key; the public key is printed by the method
// where it prints one, and nothing is added here (with --json, the document names it).
Status keygen(const arguments::Cli& options, const arguments::KeygenCmds& cmds);

} // namespace cvk::commands
