#pragma once

#include "arguments/cli.hpp"
#include "backend/session.hpp"
#include "manifest/manifest.hpp"
#include "util/error.hpp"
#include "util/reporter.hpp"

#include <filesystem>

namespace cvk::commands {

// Where a manifest is fetched from (the session's backend, for its token and tags) and written to.
struct ManifestSource {
  std::filesystem::path manifest_path;
  backend::Session session;
};

// Write the manifest released for the tags to the manifest path, refusing an existing file there, and return
// it; "no token defined" without a token. A released manifest whose download locations are not all http(s) URLs
// is refused and nothing is written. What it does is told to `reporter`.
Result<manifest::ManifestInfo> fetch_current_manifest(const ManifestSource& source, Reporter& reporter);

// Fetch the released manifest into the manifest path, or else (no token, or no release yet: 404) generate a
// fresh one; any other failure to fetch, or a released manifest refused as `fetch_current_manifest` refuses
// it, is returned. What it does is told to `reporter`.
Status ensure_manifest(const ManifestSource& source, Reporter& reporter);

// The `fetch-current` subcommand.
Status fetch_current(const arguments::Cli& options, const arguments::FetchCurrentCmds& cmds);

} // namespace cvk::commands
