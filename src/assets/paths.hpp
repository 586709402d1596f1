#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace cvk::assets {

// The components of `path` as written, without empty pieces from repeated or trailing separators and without
// "." pieces except a leading one; a leading "/" is its own component.
std::vector<std::string> path_components(const std::filesystem::path& path);

// The components of `path` after the components of `prefix`, or nothing when `prefix` does not lead `path`.
std::optional<std::vector<std::string>> components_below(const std::filesystem::path& path,
                                                         const std::filesystem::path& prefix);

// The last component of `path` when it names something ("x" in "a/x/"), nothing for ".", ".." or "/".
std::optional<std::string> last_named_component(const std::filesystem::path& path);

} // namespace cvk::assets
