#pragma once

#include "manifest/manifest.hpp"
#include "util/error.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace cvk::signing {

// Sign the canonical manifest text with the ECDSA P-256 key at `secret_key` (default
// "~/.corvane/signing.key") through the openssl tool; returns r and s as 128 lowercase hexadecimal digits.
Result<std::string> sign_manifest_openssl(const manifest::ManifestInfo& manifest,
                                          const std::optional<std::filesystem::path>& secret_key);

// The public key text ("ecdsa:" and the Base64 of the DER SubjectPublicKeyInfo) of the Zephyr signing key.
Result<std::string> zephyr_public_key(const std::optional<std::filesystem::path>& secret_key);

} // namespace cvk::signing
