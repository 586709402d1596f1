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
  // A fresh manifest only where there is nothing to fetch: no token, or no release yet (404). Any other
  // failure (a refused token, a server error, no connection) is reported, since a generated manifest would
  // start again at version 1 over a release that exists.
  Status fetched = fetch_current_manifest(source);
  if (fetched) return {};
  const Error& cause = fetched.error().root_cause();
  if (source.token && cause.http_status() != 404 && fetched.error().message() == "cant fetch current manifest") {
    return fetched;
  }
  // An existing manifest file is refused by the generation too, with the same words.
  return manifest::generate_manifest(source.manifest_path);
}

Status fetch_current(const arguments::Cli& options) {
  return fetch_current_manifest(ManifestSource{options.manifest_path, options.token, options.tags});
}

} // namespace cvk::commands
