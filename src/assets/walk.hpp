#pragma once

#include "util/error.hpp"
#include "util/files.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace cvk::assets {

// The files found below a directory by `walk_target_tree`, in walk order. A tree may hold a million files, so
// each is kept once, as its path below the target in one shared text.
class WalkList {
public:
  const std::filesystem::path& target() const { return m_target; }
  std::size_t size() const { return m_ends.size(); }
  bool empty() const { return m_ends.empty(); }

  // The names met on the way down from the target, joined with "/" ("sub/b"), as the file system gave them.
  std::string_view relative(std::size_t index) const {
    const std::size_t begin = index == 0 ? 0 : m_ends[index - 1];
    return std::string_view(m_names).substr(begin, m_ends[index] - begin);
  }
  // The relative path's directory part ("sub" for "sub/b", empty for a file directly below the target).
  std::string_view directory(std::size_t index) const;
  // The path: the target path joined with the names met on the way down, so it begins with the target as written.
  std::filesystem::path path(std::size_t index) const { return m_target / std::string(relative(index)); }
  // Every path, in order.
  std::vector<std::filesystem::path> paths() const;
  // What the directory listing said of the file.
  Listed listed(std::size_t index) const { return m_regular[index] ? Listed::regular_file : Listed::unknown; }

private:
  friend Result<WalkList> walk_target_tree(const std::filesystem::path& dir);
  explicit WalkList(std::filesystem::path target) : m_target(std::move(target)) {}

  std::filesystem::path m_target;
  std::string m_names;             // the relative paths one after the other
  std::vector<std::size_t> m_ends; // where each ends in m_names
  std::vector<bool> m_regular;     // whether the listing said it is a regular file
};

// The non-directory entries below `dir`, depth first in directory listing order (symbolic links are not
// followed, so a link to a directory is listed as a file), leaving out the temporary files that this tool
// writes before it publishes a file and the compressed payloads of an earlier prepare (whichever way the tree
// is then packed, one of them is never an asset); the system error when a directory cannot be listed.
Result<WalkList> walk_target_tree(const std::filesystem::path& dir);

} // namespace cvk::assets
