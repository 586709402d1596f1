/*
 * Fetches the manifest released for the session's tags, taking the token first so that nothing is
 * sent when that fails, and then parsing the reply's text as JSON.
 */
#include "backend/retrieval.hpp"

#include "backend/client.hpp"
#include "backend/endpoints.hpp"

namespace cvk::backend {

namespace {

Result<manifest::ManifestInfo> download_latest_manifest(const Session& session) {
  CVK_TRY_ASSIGN(std::string_view token, token_of(session));
  CVK_TRY_ASSIGN(Response response,
                 send(session, backend_get(token, with_tags(k_path_latest_manifest, session.tags)), NoBody{}));
  CVK_TRY_ASSIGN(std::string text, read_reply_text(response));
  return manifest::manifest_from_json(text);
}

} // namespace

Result<manifest::ManifestInfo> fetch_latest_manifest(const Session& session) {
  auto manifest = download_latest_manifest(session);
  // A token, transfer or JSON error all get this same outer message, with the cause kept inside.
  if (!manifest) return fail_wrapped("cant fetch current manifest", std::move(manifest).error());
  return manifest;
}

} // namespace cvk::backend
