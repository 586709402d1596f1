#pragma once

#include "signing/signer.hpp"
#include "util/error.hpp"
#include "util/reporter.hpp"

#include <string>

namespace cvk::signing {

// Create or reuse the key of `settings.signing_method`, telling `reporter` what it does, and return its public key
// text; "invalid signing method" for a method other than "local", "remote" and "external".
Result<std::string> provide_public_key(const SigningSettings& settings, Reporter& reporter);

// Check, asking nothing and sending nothing, what `provide_public_key` would refuse without the backend: the
// signing method, the public key of the external method, and for the local method an existing key file that
// cannot be read or holds no minisign secret key ("invalid private key at supplied path"), a password that
// was not given and cannot be asked for want of a terminal, and the directory of a new key that cannot be made
// ("Cannot create directory <dir>"; nothing made is left).
Status check_key_source(const SigningSettings& settings);

// The public key text of the existing key of `settings.signing_method`: the local minisign key (decrypted with
// the password, asked as for signing), the backend's key (read, never generated; "ecdsa:" and its body) or the
// given public key. Nothing is created.
Result<std::string> existing_method_key(const SigningSettings& settings, Reporter& reporter);

} // namespace cvk::signing
