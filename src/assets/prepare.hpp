#pragma once

#include "arguments/cli.hpp"
#include "util/error.hpp"

#include <filesystem>
#include <vector>

namespace cvk::assets {

// The `prepare` subcommand: fill the manifest's assets from a file or a tree, sign it and write it back.
Status prepare(const arguments::PrepareCmds& cmds);

// The non-directory entries below `dir`, depth first in directory listing order; the system error when a
// directory cannot be listed.
Result<std::vector<std::filesystem::path>> walk_target_tree(const std::filesystem::path& dir);

} // namespace cvk::assets
