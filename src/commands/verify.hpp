#pragma once

#include "arguments/cli.hpp"
#include "util/error.hpp"

namespace cvk::commands {

// The `verify` subcommand: check a manifest as a device will, its signature against a public key, every
// payload's SHA-256 against its recorded hash, and that every payload decodes; fails (exit status 1) unless
// everything holds.
Status verify(const arguments::Cli& options, const arguments::VerifyCmds& cmds);

} // namespace cvk::commands
