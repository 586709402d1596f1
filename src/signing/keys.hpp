#pragma once

#include "signing/signer.hpp"
#include "util/error.hpp"
#include "util/reporter.hpp"

#include <string>

namespace cvk::signing {

// Create or reuse the key of `settings.signing_method`, telling `reporter` what it does, and return its public key
// text; "invalid signing method" for a method other than "local", "remote" and "external".
Result<std::string> provide_public_key(const SigningSettings& settings, Reporter& reporter);

// The public key text of the existing key of `settings.signing_method`: the local minisign key (decrypted with
// the password, asked as for signing), the backend's key (read, never generated; "ecdsa:" and its body) or the
// given public key. Nothing is created.
Result<std::string> existing_method_key(const SigningSettings& settings, Reporter& reporter);

} // namespace cvk::signing
