#pragma once

#include "assets/naming.hpp"
#include "assets/walk.hpp"
#include "util/error.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace cvk::assets {

// Pack `files` (paths below `target`, in order) into a stored ZIP archive, published whole at the archive path
// (a link there is replaced, not followed), and return that path. The archive has the read and write bits that
// every one of `files` has (`payload_permissions`, less the umask). On failure nothing new appears at the
// archive path and the error is returned.
Result<std::filesystem::path> write_zip_archive(const std::filesystem::path& target,
                                                const std::vector<std::filesystem::path>& files);

// The archive written for a tree and the SHA-256 hex of its bytes.
struct ZipPayload {
  std::filesystem::path path;
  std::string hash;
};

// `write_zip_archive`, hashing the archive while it is written, so that it is not read again for its hash.
Result<ZipPayload> make_zip_payload(const std::filesystem::path& target,
                                    const std::vector<std::filesystem::path>& files);

// `make_zip_payload` of the files of a walk, below its target; the archive is kept under its temporary name in
// `staged` when given.
Result<ZipPayload> make_zip_payload(const WalkList& walk, PendingBatch* staged = nullptr);

// The entry name of `file` below `target`: "/" followed by the relative path's normal components joined
// with "/" (".." drops the last one); "prefix not found" when `file` is not below `target`.
Result<std::string> zip_entry_name(const std::filesystem::path& target, const std::filesystem::path& file);

} // namespace cvk::assets
