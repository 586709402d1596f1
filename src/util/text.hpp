#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace cvk {

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Checks a text that arrives in pieces for well-formed UTF-8; a character may be cut between two pieces.
class Utf8Check {
public:
  void add(std::string_view piece);
  // Whether everything added so far is well-formed and ends with a whole character.
  bool valid() const { return m_valid && m_pending_size == 0; }

private:
  bool m_valid = true;
  char m_pending[4] = {};
  std::size_t m_pending_size = 0;
};

// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD (one per maximal ill-formed subpart).
std::string lossy_utf8(std::string_view text);

// A path's bytes as text, ill-formed sequences replaced by U+FFFD.
inline std::string lossy_path(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

// `text` between double quotes, with backslash and double quote escaped by a backslash, \t \r \n \0 as
// such, other control characters (C0, DEL and C1, U+0080 to U+009F) and the hidden format characters (the
// bidirectional marks, embeddings, overrides and isolates U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to
// U+2069; the separators U+2028 and U+2029; the invisible U+200B, U+2060 to U+206F and U+FEFF) as \u{hex}, and
// every ill-formed UTF-8 sequence replaced by U+FFFD: the quoted form used for paths and tokens in messages.
std::string debug_quoted(std::string_view text);

// Whether `text` holds one of the hidden format characters that `debug_quoted` escapes, or a joiner (U+200C,
// U+200D, which names may hold but URLs have no place for).
bool holds_format_character(std::string_view text);

// Whether `escape_controls` leaves line feeds as they are (a text of whole lines) or escapes them too.
enum class LineFeeds { escaped, kept };

// `text` as it may be shown on a terminal: control characters (C0, DEL and C1) and hidden format characters
// written as `debug_quoted` writes them, ill-formed UTF-8 sequences replaced by U+FFFD, all else (backslash and
// quote included) unchanged. A printable text shows as it is; no text can move the cursor, erase lines, talk to
// the terminal, or reorder or hide what is shown around it.
std::string escape_controls(std::string_view text, LineFeeds line_feeds = LineFeeds::escaped);

// A path's bytes as `escape_controls` shows them.
inline std::string escaped_path(const std::filesystem::path& path) { return escape_controls(path.native()); }

// Whether `a` and `b` are equal when ASCII letters are compared without case.
bool equals_ignore_case(std::string_view a, std::string_view b);
// Whether `text` begins with `prefix`, ASCII letters compared without case.
bool starts_with_ignore_case(std::string_view text, std::string_view prefix);
// `text` with ASCII letters in lower case.
std::string ascii_lower(std::string_view text);
// `text` with ASCII letters in upper case.
std::string ascii_upper(std::string_view text);
// `text` without leading and trailing ASCII white space (space, tab, CR, LF, VT, FF).
std::string_view trim_ascii(std::string_view text);

// The bytes of `data` as lowercase hexadecimal digits, two per byte, high nibble first.
std::string hex_lower(std::string_view data);

// `text` with every byte other than A-Z, a-z, 0-9 and the bytes in `keep` written as "%" and two uppercase
// hexadecimal digits.
std::string percent_encode(std::string_view text, std::string_view keep);

// Append `text` as a JSON string literal: quoted; quotation mark and backslash preceded by a backslash;
// \b \f \n \r \t for those controls, every other character below U+0020 as \u00XX (lowercase hex); all
// else, "/" and non-ASCII included, unchanged.
void append_json_string(std::string& out, std::string_view text);
// `text` as a JSON string literal, escaped as `append_json_string` does.
std::string json_string(std::string_view text);

} // namespace cvk
