#pragma once

#include "manifest/manifest.hpp"
#include "signing/signer.hpp"
#include "util/error.hpp"

#include <string>

namespace cvk::signing {

// The compact JSON of a copy of `manifest` with signature, status, path and every download_location cleared:
// the bytes that every signing method signs.
Result<std::string> canonical_manifest_text(const manifest::ManifestInfo& manifest);

// Sign the canonical text by `settings.signing_method`, telling `reporter` what the method says, and return the
// signature text; "invalid signing method" for a method other than "local", "remote" and "external".
Result<std::string> sign_manifest(const manifest::ManifestInfo& manifest, const SigningSettings& settings,
                                  Reporter& reporter);

} // namespace cvk::signing
