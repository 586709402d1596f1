#pragma once

#include "util/error.hpp"

#include <string>

namespace cvk::signing {

// Create or reuse the key of the signing method and return its public key text.
Result<std::string> provide_public_key();

} // namespace cvk::signing
