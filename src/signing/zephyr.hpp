#pragma once

#include "manifest/manifest.hpp"
#include "util/error.hpp"
#include "util/reporter.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace cvk::signing {

// Sign the canonical manifest text with the ECDSA P-256 key at `secret_key` (default
// "~/.corvane/signing.key") through the openssl tool; returns r and s as 128 lowercase hexadecimal digits. The
// instructions for a missing key and the output of a failed openssl run go to `reporter`.
Result<std::string> sign_manifest_openssl(const manifest::ManifestInfo& manifest,
                                          const std::optional<std::filesystem::path>& secret_key, Reporter& reporter);

// Check what signing with the Zephyr key needs, signing nothing: the openssl tool answers, the key file is
// there (else the instructions to make one and "ERR: secret key does not exist", as signing says it) and
// holds a private key; returns its public key text as `zephyr_public_key` does.
Result<std::string> ready_zephyr_key(const std::optional<std::filesystem::path>& secret_key, Reporter& reporter);

// The path of the Zephyr signing key: `secret_key`, or else "~/.corvane/signing.key" ("can't read default zephyr
// private key" when the home directory is unknown).
Result<std::filesystem::path> zephyr_key_path(const std::optional<std::filesystem::path>& secret_key);

// The public key text ("ecdsa:" and the Base64 of the DER SubjectPublicKeyInfo) of the Zephyr signing key.
Result<std::string> zephyr_public_key(const std::optional<std::filesystem::path>& secret_key);

} // namespace cvk::signing
