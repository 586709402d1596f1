#pragma once

#include "manifest/manifest.hpp"
#include "util/error.hpp"

#include <string>

namespace cvk::signing {

// The compact JSON of a copy of `manifest` with signature, status, path and every download_location cleared.
Result<std::string> canonical_manifest_text(const manifest::ManifestInfo& manifest);

// Sign the canonical text by the options record's signing method and return the signature text.
Result<std::string> sign_manifest(const manifest::ManifestInfo& manifest);

} // namespace cvk::signing
