#pragma once

#include "manifest/manifest.hpp"
#include "util/error.hpp"

#include <string>

namespace cvk::signing {

// Sign the canonical manifest text with an ECDSA P-256 key through the openssl tool; returns r and s as
// 128 lowercase hexadecimal digits.
Result<std::string> sign_manifest_openssl(const manifest::ManifestInfo& manifest);

} // namespace cvk::signing
