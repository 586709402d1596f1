#include "util/text.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace cvk {

namespace {

// Length of the well-formed sequence starting at `i`, or 0 with `bad` set to the length of the maximal
// ill-formed subpart to replace.
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& bad) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  std::size_t need;
  // Bounds for the second byte only; later bytes may be anything from 0x80 to 0xBF. Four lead
  // bytes narrow them: 0xE0 and 0xF0 to refuse overlong forms, 0xED to refuse surrogates, 0xF4 to
  // refuse values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Continuation bytes, 0xC0 and 0xC1 (overlong only) and everything from 0xF5 up cannot begin a
    // character.
    bad = 1;
    return 0;
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) break;
    unsigned char b = byte(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) break;
  }
  if (k == need + 1) return need + 1;
  // Counts the lead and the continuation bytes accepted so far. For E2 82 41 it is 2, so 41 is
  // read next as a character of its own.
  bad = k;
  return 0;
}

} // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // Runs of ASCII, the usual case, eight bytes at a time.
    while (i + 8 <= text.size()) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, sizeof word);
      // Each byte of the mask tests one top bit, so the byte order of the machine does not matter.
      if ((word & 0x8080808080808080u) != 0) break;
      i += 8;
    }
    if (i == text.size()) break;
    std::size_t bad = 0;
    std::size_t n = sequence_length(text, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

namespace {

// The length of the character that `lead` begins: 1 to 4, or 1 for a byte that cannot begin one.
std::size_t lead_length(unsigned char lead) {
  // Only a length estimate: leads such as 0xC0 or 0xFF get a length too, and is_valid_utf8 refuses
  // them later.
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

} // namespace

// Once a piece is found ill-formed the verdict stays. Otherwise the held-back character is
// completed and checked first, then the body of the piece, and at most three bytes are kept for
// the next call. If the text ends inside a character, those bytes remain pending while m_valid is
// still true.
void Utf8Check::add(std::string_view piece) {
  if (!m_valid) return;
  if (m_pending_size > 0) {
    const std::size_t need = lead_length(static_cast<unsigned char>(m_pending[0]));
    while (m_pending_size < need && !piece.empty()) {
      m_pending[m_pending_size++] = piece.front();
      piece.remove_prefix(1);
    }
    // The piece ran out before the character was complete, which happens with very short pieces.
    if (m_pending_size < need) return;
    m_valid = is_valid_utf8(std::string_view(m_pending, m_pending_size));
    m_pending_size = 0;
    if (!m_valid) return;
  }
  // A character begun in the last three bytes and not complete there waits for the next piece.
  std::size_t tail = 0;
  // Looks backwards for the last lead byte. For a piece ending in E2 82, k = 1 is a continuation
  // and k = 2 a lead of length 3, so two bytes are held back. Three steps suffice because a
  // character has at most four bytes.
  for (std::size_t k = 1; k <= 3 && k <= piece.size(); ++k) {
    const auto b = static_cast<unsigned char>(piece[piece.size() - k]);
    if (is_continuation(b)) continue;
    if (lead_length(b) > k) tail = k;
    break;
  }
  m_valid = is_valid_utf8(piece.substr(0, piece.size() - tail));
  std::memcpy(m_pending, piece.data() + piece.size() - tail, tail);
  m_pending_size = tail;
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t bad = 0;
    std::size_t n = sequence_length(text, i, bad);
    if (n == 0) {
      // U+FFFD, once per ill-formed subpart. The skipped length is at least 1, so the loop always
      // advances.
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(text, i, n);
      i += n;
    }
  }
  return out;
}

namespace {

// The code point of the well-formed sequence of length `n` at `text[i]`.
char32_t code_point(std::string_view text, std::size_t i, std::size_t n) {
  auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[i + k])); };
  switch (n) {
  case 1:
    return byte(0);
  case 2:
    return (byte(0) & 0x1F) << 6 | (byte(1) & 0x3F);
  case 3:
    return (byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
  default:
    return (byte(0) & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F);
  }
}

bool is_control_code(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The joiners shape scripts (Persian, the Indic ones) and emoji sequences, so a name may rightly hold them.
bool is_joiner(char32_t c) { return c == 0x200C || c == 0x200D; }

// Characters that a terminal does not show as themselves: the bidirectional marks, embeddings, overrides and
// isolates, which reorder the text around them (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069),
// the line and paragraph separators, and the invisible ones (U+200B, the word joiner and the other format
// characters of U+2060 to U+206F, U+FEFF), which make one name look like another.
bool is_hidden_format(char32_t c) {
  return c == 0x061C || c == 0x200B || c == 0x200E || c == 0x200F || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF;
}

// Whether the character of length `n` at `text[i]` is shown escaped: a control character (C0, DEL, C1) or a
// hidden format character.
bool is_escaped(std::string_view text, std::size_t i, std::size_t n) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (n == 1) return b0 < 0x20 || b0 == 0x7F;
  // Every character escaped beyond ASCII begins with one of these bytes (C2: C1, D8: U+061C, E2: U+2000 to
  // U+2FFF, EF: U+F000 to U+FFFF); the usual non-ASCII text is passed without decoding it.
  if (b0 != 0xC2 && b0 != 0xD8 && b0 != 0xE2 && b0 != 0xEF) return false;
  const char32_t c = code_point(text, i, n);
  return is_control_code(c) || is_hidden_format(c);
}

// Append `text` with its control characters escaped and its ill-formed sequences replaced by U+FFFD; `quoted`
// escapes backslash and double quote as well, `line_feeds` says whether line feeds stay.
void append_escaped(std::string& out, std::string_view text, bool quoted, LineFeeds line_feeds) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t bad = 0;
    const std::size_t n = sequence_length(text, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (quoted && (c == '"' || c == '\\')) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (!is_escaped(text, i, n) || (c == '\n' && line_feeds == LineFeeds::kept)) {
      out.append(text, i, n);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\0') {
      out += "\\0";
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(code_point(text, i, n)));
      out += buf;
    }
    i += n;
  }
}

// Whether every byte of `text` is printable ASCII (or a line feed that stays): the usual case, shown as it is.
bool printable_ascii(std::string_view text, LineFeeds line_feeds) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 || c >= 0x7F) && !(c == '\n' && line_feeds == LineFeeds::kept)) return false;
  }
  return true;
}

} // namespace

bool holds_format_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t bad = 0;
    const std::size_t n = sequence_length(text, i, bad);
    if (n == 0) {
      i += bad;
      continue;
    }
    if (n > 1) {
      const char32_t c = code_point(text, i, n);
      if (is_hidden_format(c) || is_joiner(c)) return true;
    }
    i += n;
  }
  return false;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  append_escaped(out, text, true, LineFeeds::escaped);
  out += '"';
  return out;
}

std::string escape_controls(std::string_view text, LineFeeds line_feeds) {
  if (printable_ascii(text, line_feeds)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  append_escaped(out, text, false, line_feeds);
  return out;
}

namespace {

char ascii_lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_ascii_alnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

} // namespace

// Letters outside ASCII must match byte for byte, case included.
bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
  }
  return true;
}

bool starts_with_ignore_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_ignore_case(text.substr(0, prefix.size()), prefix);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = ascii_lower_char(c);
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The result is a view into the caller's text and lives no longer than that. Empty or all-blank
// text gives an empty view.
std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view k_space = " \t\r\n\v\f";
  const std::size_t first = text.find_first_not_of(k_space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(k_space) - first + 1);
}

std::string hex_lower(std::string_view data) {
  static constexpr char k_hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * data.size());
  for (char ch : data) {
    // Without the cast, a char from 0x80 up could be negative and index outside the digit table.
    auto c = static_cast<unsigned char>(ch);
    out += k_hex[c >> 4];
    out += k_hex[c & 0x0F];
  }
  return out;
}

// Works on bytes, so a multibyte character becomes several escapes. With "/" in `keep`, "a b/c"
// gives "a%20b/c"; a percent sign is itself encoded as %25 unless `keep` holds it.
std::string percent_encode(std::string_view text, std::string_view keep) {
  static constexpr char k_hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (is_ascii_alnum(c) || keep.find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      out += '%';
      out += k_hex[c >> 4];
      out += k_hex[c & 0x0F];
    }
  }
  return out;
}

void append_json_string(std::string& out, std::string_view text) {
  // Room for the text and its two quotes; escapes may still make the string grow.
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t run = 0; // start of the pending run of bytes written unchanged
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Copies the unchanged bytes before this one in a single append, then restarts the run after
    // it.
    out.append(text, run, i - run);
    run = i + 1;
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default: {
      static constexpr char k_hex[] = "0123456789abcdef";
      out += "\\u00";
      out += k_hex[c >> 4];
      out += k_hex[c & 0xF];
    }
    }
  }
  out.append(text, run, text.size() - run);
  out += '"';
}

std::string json_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

} // namespace cvk
