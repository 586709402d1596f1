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

// The payloads that prepare writes (compressed payloads, or the archive) wait under their temporary names in
// `staged` until `publish_payloads` puts them in place, once the manifest is signed: a run that fails leaves
// the payloads of an earlier run as they were, and none of its own.

// The rootfs entry of an image: its payload made with `compression` (reported to `reporter`), named after the
// target's last component.
Result<manifest::RootfsEntry> rootfs_entry(const std::filesystem::path& target, Compression compression,
                                           Reporter& reporter, PendingBatch& staged);

// The file entries of a tree: every file of the walk (which leaves out earlier compressed payloads), in walk
// order, each with its payload made with `compression` (each reported to `reporter`) and installed at `base`
// joined with its place below the target.
Result<manifest::FileEntries> tree_entries(const WalkList& walk, const std::filesystem::path& base,
                                           Compression compression, Reporter& reporter, PendingBatch& staged);

// The archive entry of a tree: every file of the walk packed into the ZIP archive beside the target, installed
// at `base`, with file type "archive".
Result<manifest::FileEntry> archive_entry(const WalkList& walk, const std::filesystem::path& base,
                                          PendingBatch& staged);

// Put in place the payloads that `staged` holds for the entries of `manifest`, prepared from `target` with the
// base `base`: the compressed payload of the image, the archive, or the compressed payload of each file (the
// entries name the files in walk order). Nothing when no payload was written (compression off); the system
// error naming the payload on failure.
Status publish_payloads(PendingBatch& staged, const manifest::ManifestInfo& manifest,
                        const std::filesystem::path& target, const std::filesystem::path& base);

} // namespace cvk::assets
