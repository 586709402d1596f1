#pragma once

#include "signing/signer.hpp"
#include "util/error.hpp"

#include <string>

namespace cvk::signing {

// Create or reuse the key of `settings.signing_method` and return its public key text; "invalid signing
// method" for a method other than "local", "remote" and "external".
Result<std::string> provide_public_key(const SigningSettings& settings);

} // namespace cvk::signing
