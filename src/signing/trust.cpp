/*
 * Rebuilds the canonical text whole, then checks the signature stored in the same manifest over
 * it.
 */
#include "signing/trust.hpp"

#include "signing/sign.hpp"

#include <string>

namespace cvk::signing {

Result<SignatureCheck> check_manifest_signature(const manifest::ManifestInfo& manifest, std::string_view public_key) {
  CVK_TRY_ASSIGN(std::string text, canonical_manifest_text(manifest));
  return verify_signature(text, manifest.signature, public_key);
}

} // namespace cvk::signing
