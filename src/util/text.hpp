#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace cvk {

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD (one per maximal ill-formed subpart).
std::string lossy_utf8(std::string_view text);

// A path's bytes as text, ill-formed sequences replaced by U+FFFD.
inline std::string lossy_path(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

// `text` between double quotes, with backslash and double quote escaped by a backslash, \t \r \n \0 as
// such and other control characters as \u{hex}: the quoted form used for paths and tokens in messages.
std::string debug_quoted(std::string_view text);

} // namespace cvk
