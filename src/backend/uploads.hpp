#pragma once

#include "util/error.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvk::backend {

// The reply to a payload upload: where devices download the payload.
struct RetPayloadBinPush {
  std::string url;
};

// Upload one payload file to "/ota_files" (tags query added) and return its download URL; the client's error,
// or the JSON reader's for a reply without `url`.
Result<std::string> upload_asset(std::string_view token, const std::vector<std::string>& tags,
                                 const std::filesystem::path& file);

// A manifest file to publish and the file name it is sent under (its own name when absent).
struct ManifestUpload {
  std::filesystem::path file;
  std::optional<std::string> file_name;
};

// Upload the release manifest, and the backup manifest when given, to "/releases" (tags query added); the
// backup's part comes first in the body.
Status upload_manifests(std::string_view token, const std::vector<std::string>& tags, const ManifestUpload& manifest,
                        const std::optional<std::filesystem::path>& backup);

} // namespace cvk::backend
