#pragma once

#include "manifest/manifest.hpp"
#include "signing/minisign.hpp"
#include "signing/signer.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

#include <string>

namespace cvk::signing {

// Write the canonical manifest text into `sink` as it is produced: the compact JSON of `manifest` with
// signature, status, path and every download_location cleared, the bytes that every signing method signs.
// Fails with "path contains invalid UTF-8 characters" for an install location that is not valid UTF-8 (what
// was written by then is to be discarded), or with the sink's error.
Status write_canonical_manifest_text(const manifest::ManifestInfo& manifest, ByteSink& sink);

// The canonical manifest text whole, in one allocation of its exact size; fails as the writer does.
Result<std::string> canonical_manifest_text(const manifest::ManifestInfo& manifest);

// The BLAKE2b prehash of the canonical manifest text, taken as the text is written (a local signature signs
// it); fails as the writer does.
Result<minisign::Prehash> canonical_manifest_prehash(const manifest::ManifestInfo& manifest);

// Sign the canonical text by `settings.signing_method`, telling `reporter` what the method says, and return the
// signature text; "invalid signing method" for a method other than "local", "remote" and "external".
Result<std::string> sign_manifest(const manifest::ManifestInfo& manifest, const SigningSettings& settings,
                                  Reporter& reporter);

} // namespace cvk::signing
