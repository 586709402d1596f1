#pragma once

#include "signing/secret.hpp"
#include "util/error.hpp"
#include "util/reporter.hpp"

#include <filesystem>
#include <string_view>

namespace cvk::signing {

// Show `prompt` on the terminal and read one line from it without echo: the password of the key at `key`. An empty
// answer reports "<empty>"; an answer over 1024 bytes fails with "passphrase can't exceed 1024 bytes length"; without
// a terminal to ask on, it fails with `no_terminal_error(key)`.
Result<SecretBytes> prompt_password(std::string_view prompt, const std::filesystem::path& key, Reporter& reporter);

// "no terminal to ask for the password of "<key>": give it with -p or CORVANE_KEY_PASS".
Error no_terminal_error(const std::filesystem::path& key);

// Check that a password for the key at `key` could be asked, asking nothing; `no_terminal_error(key)` when there is
// no terminal.
Status check_terminal(const std::filesystem::path& key);

} // namespace cvk::signing
