#pragma once

#include "util/error.hpp"

#include <filesystem>
#include <vector>

namespace cvk::assets {

// The archive path of a target: its extension replaced by "zip", or ".zip" appended.
std::filesystem::path zip_archive_path(const std::filesystem::path& target);

// Pack `files` (paths below `target`, in order) into a stored ZIP archive at the archive path and return
// that path; on failure the archive is closed off with the entries begun so far.
Result<std::filesystem::path> write_zip_archive(const std::filesystem::path& target,
                                                const std::vector<std::filesystem::path>& files);

} // namespace cvk::assets
