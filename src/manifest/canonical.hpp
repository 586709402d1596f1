#pragma once

#include "manifest/manifest.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

#include <string>

namespace cvk::manifest {

// Write the canonical manifest text into `sink` as it is produced: the compact JSON of `manifest` with
// signature, status, path and every download_location cleared, the bytes that every signing method signs and
// every checker of a signature checks. Fails with "path contains invalid UTF-8 characters" for an install
// location that is not valid UTF-8 (what was written by then is to be discarded), or with the sink's error.
Status write_canonical_manifest_text(const ManifestInfo& manifest, ByteSink& sink);

// The canonical manifest text whole, in one allocation of its exact size; fails as the writer does.
Result<std::string> canonical_manifest_text(const ManifestInfo& manifest);

} // namespace cvk::manifest
