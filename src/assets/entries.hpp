#pragma once

#include "assets/payload.hpp"
#include "assets/walk.hpp"
#include "manifest/manifest.hpp"
#include "util/error.hpp"

#include <filesystem>
#include <vector>

namespace cvk::assets {

// Whether `target` names an existing regular file (symbolic links followed): a rootfs image rather than a tree.
bool names_regular_file(const std::filesystem::path& target);

// The rootfs entry of an image: its payload made with `compression` (reported to `reporter`), named after the
// target's last component.
Result<manifest::RootfsEntry> rootfs_entry(const std::filesystem::path& target, Compression compression,
                                           Reporter& reporter);

// The file entries of a tree: every file of the walk (which leaves out earlier compressed payloads), in walk
// order, each with its payload made with `compression` (each reported to `reporter`) and installed at `base`
// joined with its place below the target.
Result<manifest::FileEntries> tree_entries(const WalkList& walk, const std::filesystem::path& base,
                                           Compression compression, Reporter& reporter);

// The archive entry of a tree: every file of the walk packed into the ZIP archive beside the target, installed
// at `base`, with file type "archive".
Result<manifest::FileEntry> archive_entry(const WalkList& walk, const std::filesystem::path& base);

} // namespace cvk::assets
