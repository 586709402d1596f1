#pragma once

#include "manifest/manifest.hpp"
#include "signing/verify.hpp"
#include "util/error.hpp"

#include <string_view>

namespace cvk::signing {

// Check the signature that `manifest` carries over its canonical text against `public_key` (as a device
// configuration holds it: minisign, or "ecdsa:" P-256 with r||s signatures), as a device would. An error
// when the text cannot be built or the key cannot be read.
Result<SignatureCheck> check_manifest_signature(const manifest::ManifestInfo& manifest, std::string_view public_key);

} // namespace cvk::signing
