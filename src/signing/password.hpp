#pragma once

#include "signing/secret.hpp"
#include "util/error.hpp"
#include "util/reporter.hpp"

#include <string_view>

namespace cvk::signing {

// Show `prompt` on the terminal and read one line from it without echo. An empty answer reports "<empty>"; an answer
// over 1024 bytes fails with "passphrase can't exceed 1024 bytes length"; a missing terminal fails with the system
// error.
Result<SecretBytes> prompt_password(std::string_view prompt, Reporter& reporter);

} // namespace cvk::signing
