#include "commands/fetch_current.hpp"

#include "backend/download_url.hpp"
#include "backend/retrieval.hpp"
#include "commands/options.hpp"
#include "commands/output.hpp"
#include "manifest/file.hpp"
#include "manifest/released.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace cvk::commands {

namespace {

Status store_released(const ManifestSource& source, const manifest::ManifestInfo& released, Reporter& reporter) {
  // Only a manifest whose payloads are downloads is written: nothing is written otherwise.
  CVK_TRY(manifest::check_released_locations(released, backend::download_url_fault));
  CVK_TRY(manifest::write_manifest(released, source.manifest_path));
  reporter.line("Manifest fetched and written at " + escaped_path(source.manifest_path));
  return {};
}

} // namespace

Result<manifest::ManifestInfo> fetch_current_manifest(const ManifestSource& source, Reporter& reporter) {
  if (!source.session.token) return fail("no token defined");
  CVK_TRY(refuse_existing_file(source.manifest_path));
  CVK_TRY_ASSIGN(manifest::ManifestInfo released, backend::fetch_latest_manifest(source.session));
  CVK_TRY(store_released(source, released, reporter));
  return released;
}

Status ensure_manifest(const ManifestSource& source, Reporter& reporter) {
  // A fresh manifest only where there is nothing to fetch: no token, or no release yet (404). Any other
  // failure (a refused token, a server error, no connection) is reported, since a generated manifest would
  // start again at version 1 over a release that exists.
  if (!source.session.token) return manifest::generate_manifest(source.manifest_path, reporter);
  // An existing manifest file is refused as the generation would refuse it, in the same words.
  CVK_TRY(refuse_existing_file(source.manifest_path));
  auto released = backend::fetch_latest_manifest(source.session);
  if (released) return store_released(source, *released, reporter);
  if (released.error().root_cause().http_status() == 404) {
    return manifest::generate_manifest(source.manifest_path, reporter);
  }
  return fail(std::move(released).error());
}

Status fetch_current(const arguments::Cli& options, const arguments::FetchCurrentCmds& cmds) {
  CommandOutput out(cmds.json);
  CVK_TRY_ASSIGN(const manifest::ManifestInfo released,
                 fetch_current_manifest(ManifestSource{options.manifest_path, backend_session(options, {cmds.retries})},
                                        out.lines()));
  return out.succeeded([&](JsonEmitter& json) {
    json.key("manifest");
    emit_path(json, options.manifest_path);
    json.key("id");
    json.string(released.id);
    json.key("version");
    json.number(released.version);
    json.key("name");
    json.string(released.name);
  });
}

} // namespace cvk::commands
