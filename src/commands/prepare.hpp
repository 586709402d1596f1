#pragma once

#include "arguments/cli.hpp"
#include "util/error.hpp"

namespace cvk::commands {

// The `prepare` subcommand: fill the manifest's assets from a file or a tree, sign it and write it back.
Status prepare(const arguments::PrepareCmds& cmds);

} // namespace cvk::commands
