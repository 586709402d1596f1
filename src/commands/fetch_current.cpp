#include "commands/fetch_current.hpp"

#include "backend/retrieval.hpp"
#include "manifest/file.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace cvk::commands {

Status fetch_current_manifest(const ManifestSource& source) {
  if (!source.token) return fail("no token defined");
  CVK_TRY(refuse_existing_file(source.manifest_path));
  CVK_TRY_ASSIGN(manifest::ManifestInfo released, backend::fetch_latest_manifest(*source.token, source.tags));
  CVK_TRY(manifest::write_manifest(released, source.manifest_path));
  print_line("Manifest fetched and written at " + lossy_path(source.manifest_path));
  return {};
}

Status ensure_manifest(const ManifestSource& source) {
  // Any failure to fetch (no release yet, no token, no network) falls back to a fresh manifest.
  if (fetch_current_manifest(source)) return {};
  return manifest::generate_manifest(source.manifest_path);
}

Status fetch_current(const arguments::Cli& options) {
  return fetch_current_manifest(ManifestSource{options.manifest_path, options.token, options.tags});
}

} // namespace cvk::commands
