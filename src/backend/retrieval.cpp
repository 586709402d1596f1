#include "backend/retrieval.hpp"

#include "arguments/cli.hpp"
#include "backend/client.hpp"
#include "backend/endpoints.hpp"
#include "manifest/file.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace cvk::backend {

namespace {

Result<manifest::ManifestInfo> download_latest_manifest(std::string_view token) {
  CVK_TRY_ASSIGN(Response response, send(backend_get(token, with_tags(k_path_latest_manifest, arguments::cli().tags)), NoBody{}));
  CVK_TRY_ASSIGN(std::string text, read_reply_text(response));
  return manifest::manifest_from_json(text);
}

} // namespace

Result<manifest::ManifestInfo> fetch_latest_manifest(std::string_view token) {
  auto manifest = download_latest_manifest(token);
  if (!manifest) return fail_wrapped("cant fetch current manifest", std::move(manifest).error());
  return manifest;
}

Status fetch_current_manifest() {
  const auto& options = arguments::cli();
  if (!options.token) return fail("no token defined");
  CVK_TRY(refuse_existing_file(options.manifest_path));
  CVK_TRY_ASSIGN(manifest::ManifestInfo released, fetch_latest_manifest(*options.token));
  CVK_TRY(manifest::write_manifest(released));
  print_line("Manifest fetched and written at " + lossy_path(options.manifest_path));
  return {};
}

Status ensure_manifest() {
  // Any failure to fetch (no release yet, no token, no network) falls back to a fresh manifest.
  if (fetch_current_manifest()) return {};
  return manifest::generate_manifest();
}

} // namespace cvk::backend
