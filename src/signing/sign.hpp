#pragma once

#include "manifest/canonical.hpp"
#include "manifest/manifest.hpp"
#include "signing/minisign.hpp"
#include "signing/signer.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

#include <string>

namespace cvk::signing {

// The canonical manifest text is the manifest's own (manifest/canonical.hpp); the signing methods and their
// callers name it here as well.
using manifest::canonical_manifest_text;
using manifest::write_canonical_manifest_text;

// The BLAKE2b prehash of the canonical manifest text, taken as the text is written (a local signature signs
// it); fails as the writer does.
Result<minisign::Prehash> canonical_manifest_prehash(const manifest::ManifestInfo& manifest);

// Sign the canonical text by `settings.signing_method`, telling `reporter` what the method says, and return the
// signature text; "invalid signing method" for a method other than "local", "remote" and "external".
Result<std::string> sign_manifest(const manifest::ManifestInfo& manifest, const SigningSettings& settings,
                                  Reporter& reporter);

} // namespace cvk::signing
