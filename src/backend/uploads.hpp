#pragma once

#include "backend/session.hpp"
#include "util/error.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace cvk::backend {

class TransferEvents;

// The reply to a payload upload: where devices download the payload.
struct RetPayloadBinPush {
  std::string url;
};

// A payload to upload, with the SHA-256 its bytes must have (none: not checked).
struct PayloadUpload {
  std::filesystem::path file;
  std::optional<std::string> sha256;
};

// Upload one payload file to "/ota_files" (tags query added) and return its download URL; on failure
// "cannot upload the payload <quoted path>" caused by the client's error, by the JSON reader's for a reply
// without `url`, or by the reason a `url` that is no download URL (`download_url_fault`) is refused.
Result<std::string> upload_asset(const Session& session, const std::filesystem::path& file);

// Upload `payloads` to "/ota_files" (tags query added), at most `session.transfers` at a time, each tried again as
// the session allows. The bytes of each file are hashed as they are sent; a file whose bytes do not have its
// `sha256` fails its upload before the body is complete. `uploaded(i, url)` gets the download URL of payload i, in
// index order, once every earlier payload is up. The first failure in index order is returned as an upload of that
// payload alone would return it ("cannot upload the payload <quoted path>", caused by the client's error, the JSON
// reader's for a reply without `url`, the refusal of a `url` that is no download URL, or the SHA-256 its bytes lack):
// no upload starts after it, those under way for earlier payloads are awaited and those for later ones abandoned.
Status upload_assets(const Session& session, const std::vector<PayloadUpload>& payloads,
                     const std::function<void(std::size_t, std::string)>& uploaded, TransferEvents* events = nullptr);
// The same for `count` payloads, each made by `payload(i)` when its upload starts (a release of many files then
// holds no second list of them).
Status upload_assets(const Session& session, std::size_t count,
                     const std::function<PayloadUpload(std::size_t)>& payload,
                     const std::function<void(std::size_t, std::string)>& uploaded, TransferEvents* events = nullptr);

// A manifest file to publish and the file name it is sent under (its own name when absent).
struct ManifestUpload {
  std::filesystem::path file;
  std::optional<std::string> file_name;
};

// Upload the release manifest, and the backup manifest when given, to "/releases" (tags query added); the
// backup's part comes first in the body. Never tried again: the backend may have published it already.
Status upload_manifests(const Session& session, const ManifestUpload& manifest,
                        const std::optional<std::filesystem::path>& backup);

} // namespace cvk::backend
