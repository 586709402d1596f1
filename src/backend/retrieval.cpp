#include "backend/retrieval.hpp"

#include "backend/client.hpp"
#include "backend/endpoints.hpp"

#include <optional>

namespace cvk::backend {

namespace {

Result<manifest::ManifestInfo> download_latest_manifest(const Session& session, std::uint64_t limit) {
  CVK_TRY_ASSIGN(std::string_view token, token_of(session));
  // The manifest of a large tree is tens of megabytes: it is read as it arrives, and only its entries are kept.
  std::optional<manifest::ManifestInfo> manifest;
  CVK_TRY(receive_reply(session, backend_get(token, with_tags(k_path_latest_manifest, session.tags)), limit,
                        [&](ByteSource& body) -> Status {
                          manifest.reset();
                          CVK_TRY_ASSIGN(manifest, manifest::manifest_from_utf8_json(body));
                          return {};
                        }));
  return std::move(*manifest);
}

} // namespace

Result<manifest::ManifestInfo> fetch_latest_manifest(const Session& session, std::uint64_t limit) {
  auto manifest = download_latest_manifest(session, limit);
  if (!manifest) return fail_wrapped("cant fetch current manifest", std::move(manifest).error());
  return manifest;
}

} // namespace cvk::backend
