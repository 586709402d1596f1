#pragma once

#include "assets/naming.hpp"
#include "util/error.hpp"

#include <cstdint>
#include <filesystem>
#include <vector>

namespace cvk::assets {

// Pack `files` (paths below `target`, in order) into a stored ZIP archive at the archive path and return
// that path; on failure the archive is closed off with the entries begun so far.
Result<std::filesystem::path> write_zip_archive(const std::filesystem::path& target,
                                                const std::vector<std::filesystem::path>& files);

// The entry name of `file` below `target`: "/" followed by the relative path's normal components joined
// with "/" (".." drops the last one); "prefix not found" when `file` is not below `target`.
Result<std::string> zip_entry_name(const std::filesystem::path& target, const std::filesystem::path& file);

// Where the archive switches to its 64-bit records: an offset or size above `max_32` or a count of entries
// above `max_16`. The format fixes the defaults; tests lower them to reach those records with small trees.
struct ZipLimits {
  std::uint64_t max_32 = 0xFFFFFFFEu;
  std::uint64_t max_16 = 0xFFFEu;
};

// `write_zip_archive` with other switch points for the 64-bit records.
Result<std::filesystem::path> write_zip_archive(const std::filesystem::path& target,
                                                const std::vector<std::filesystem::path>& files,
                                                const ZipLimits& limits);

} // namespace cvk::assets
