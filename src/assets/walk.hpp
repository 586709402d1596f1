#pragma once

#include "util/error.hpp"

#include <filesystem>
#include <vector>

namespace cvk::assets {

// The non-directory entries below `dir`, depth first in directory listing order (symbolic links are not
// followed, so a link to a directory is listed as a file); the system error when a directory cannot be listed.
Result<std::vector<std::filesystem::path>> walk_target_tree(const std::filesystem::path& dir);

} // namespace cvk::assets
