#pragma once

#include "manifest/manifest.hpp"
#include "util/error.hpp"

#include <string_view>

namespace cvk::backend {

// The manifest released for the run's tags; "cant fetch current manifest" wrapping the cause on failure.
Result<manifest::ManifestInfo> fetch_latest_manifest(std::string_view token);

// The `fetch-current` subcommand: write the released manifest to the manifest path.
Status fetch_current_manifest();

// Fetch the released manifest into the manifest path, or else generate a fresh one.
Status ensure_manifest();

} // namespace cvk::backend
