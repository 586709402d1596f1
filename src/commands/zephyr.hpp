#pragma once

#include "arguments/cli.hpp"
#include "util/error.hpp"

namespace cvk::commands {

// The `zephyr` subcommand: ensure a manifest, prepare the image uncompressed and release it, signing with
// the Zephyr (ECDSA P-256, openssl) signer and deleting nothing.
Status zephyr(const arguments::Cli& options, const arguments::ZephyrCmds& cmds);

} // namespace cvk::commands
