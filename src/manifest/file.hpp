#pragma once

#include "manifest/manifest.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/reporter.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace cvk::manifest {

// Read the manifest file at `path` and report "Read manifest at <path>"; fails with "ERR: invalid manifest"
// wrapping the cause, which names the file.
Result<ManifestInfo> read_manifest(const std::filesystem::path& path, Reporter& reporter);

// Write the pretty form to `path` as a whole, atomically (a symbolic link there is written through, and an
// existing file keeps its permissions); the writer's or the system's error on failure.
Status write_manifest(const ManifestInfo& manifest, const std::filesystem::path& path);

// Write the pretty form to a temporary file beside `path` (as `write_manifest` would place it), to be
// published by `PendingFile::commit` once it has been used, or dropped (and removed) otherwise.
Result<PendingFile> stage_manifest(const ManifestInfo& manifest, const std::filesystem::path& path);

// Write a fresh manifest to `path`, refusing an existing entry there, and report "Manifest generated at: <path>".
Status generate_manifest(const std::filesystem::path& path, Reporter& reporter);

// The wall-clock timestamp text "<seconds>.<nanoseconds>".
Result<std::string> manifest_timestamp();

// The timestamp text of a time since the Unix epoch, both numbers without leading zeros; fails with
// "second time provided was later than self" for a time before the epoch.
Result<std::string> timestamp_text(std::int64_t seconds, std::int64_t nanoseconds);

// Delete the file, reporting "Error removing file <path>: <error>" when that fails; whether it was deleted.
bool remove_local_file(const std::filesystem::path& path, Reporter& reporter);

// Delete each file in order, reporting "Error removing file <path>: <error>" for each failure; the paths deleted.
std::vector<std::filesystem::path> remove_local_files(const std::vector<std::filesystem::path>& paths,
                                                      Reporter& reporter);

} // namespace cvk::manifest
