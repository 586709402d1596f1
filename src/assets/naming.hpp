#pragma once

#include <filesystem>
#include <string_view>

namespace cvk::assets {

// Where the payloads that prepare generates are written, and how they are recognised again by the walk of
// prepare and by release (which deletes them after publishing).

// The compressed payload path of an asset: its file name with ".corvanezstd" appended, in the same directory.
std::filesystem::path compressed_payload_path(const std::filesystem::path& asset);

// Whether `path` names a compressed payload: its extension is exactly "corvanezstd".
bool is_compressed_payload(const std::filesystem::path& path);
// The same for a file name (a path's last component).
bool is_compressed_payload_name(std::string_view file_name);

// The archive path of a target: its extension replaced by "zip", or ".zip" appended.
std::filesystem::path zip_archive_path(const std::filesystem::path& target);

// Whether `path` has the name `zip_archive_path` gives an archive: its extension is exactly "zip".
bool is_archive_payload(const std::filesystem::path& path);

} // namespace cvk::assets
