#pragma once

#include "util/error.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace cvk {

// Resolve a leading "~" component of `path` against the user's home directory ($HOME, else the password
// database); an error with an empty message when the home directory cannot be determined.
Result<std::filesystem::path> expand_home_prefix(std::string_view path);

namespace testing {
// Make the home directory lookup answer `home` (std::nullopt: it cannot be determined) instead of asking
// $HOME and the password database, until restore_home_lookup() (tests only).
void fake_home_directory(std::optional<std::string> home);
void restore_home_lookup();
} // namespace testing

} // namespace cvk
