/*
 * Walks JSON text byte by byte with a cursor whose positions are absolute offsets, while a window
 * holds the stretch of bytes now at hand. A caller peeks for the next token, which also marks what
 * lies before it as droppable, and then calls the step that fits the byte it saw. Before a byte is
 * looked at, `has` makes sure it is in the window and calls `fill` when it is not, so the same
 * steps serve a whole text and a source read in pieces. Failures carry only a message and an
 * offset; `located` turns the offset into a line and column at the end, using the line count that
 * `fill` keeps for dropped bytes.
 */
#include "manifest/json_reader.hpp"

#include "util/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>

namespace cvk::manifest::json {

namespace {

// How much of a source is read at a time.
constexpr std::size_t k_read_size = 64 * 1024;

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Gives -1 for a byte that is no hex digit, so that read_hex4 can note it and still consume the
// rest of its four bytes.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The size of `code` picks the length, one to four bytes: 0x20AC takes the three-byte branch and
// becomes E2 82 AC. Surrogates have to be paired or refused before this point, since a lone one
// would be written as three bytes that are not valid UTF-8.
void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The result converts to a ReadResult of whatever value type or to a ReadStatus, so one helper
// serves functions with different return types.
template <typename T> std::unexpected<ReadError> failure(T error) { return std::unexpected(std::move(error)); }

// The value of a floating-point lexeme; nothing when it lies beyond the range of a double.
std::optional<double> floating_value(std::string_view lexeme) {
  double value = 0;
  auto [end, ec] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), value);
  if (ec == std::errc() && end == lexeme.data() + lexeme.size()) return value;
  // from_chars reports underflow and overflow alike; strtod tells them apart (zero or infinity).
  std::string copy(lexeme);
  // strtod needs a terminating null, which a view does not promise, hence the copy. `1e400` comes
  // back infinite and yields nothing, while `1e-400` comes back as zero and is kept.
  value = std::strtod(copy.c_str(), nullptr);
  if (std::isinf(value)) return std::nullopt;
  return value;
}

} // namespace

// Takes the shortest digits and the exponent from to_chars and lays them out itself, plain for
// moderate sizes and with an exponent otherwise. The value must be finite, because the text of an
// infinity or a NaN has no `e` to split at. read_number keeps to this by refusing numbers beyond
// the range of a double.
std::string format_floating(double value) {
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  std::string out;
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = text.substr(e + 1);
  // to_chars writes a plus sign before a positive exponent, but from_chars does not accept one and
  // would leave `exponent` at 0.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  // `point` is where the decimal point falls relative to the digits: value = 0.digits * 10^point.
  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;
  // A whole number of up to 16 digits: 1500 has digits `15` and exponent 3, so point is 4, two
  // zeros are added and the result is `1500.0`.
  if (point >= length && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    // The point falls inside the digits: 12.5 has digits `125` and point 2.
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    // A small fraction: 0.00125 has digits `125` and point -2, so two zeros go in front. The
    // smallest power of ten written this way is 0.00001, with point -4.
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    // The rest gets an exponent, which alone marks it as floating point when there is a single
    // digit: 1e16 has point 17 and gives `1e16`, 1.25e20 gives `1.25e20`.
    out += digits.front();
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(point - 1);
  }
  return out;
}

std::string describe_number(const Number& number) {
  switch (number.kind) {
  case Number::Kind::unsigned_integer:
    return "integer `" + std::to_string(number.unsigned_value) + "`";
  case Number::Kind::negative_integer:
    return "integer `" + std::to_string(number.negative_value) + "`";
  case Number::Kind::floating:
    break;
  }
  return "floating point `" + format_floating(number.floating_value) + "`";
}

// The token itself is not consumed, so peeking again returns the same byte. Each peek moves
// `m_hold` up to the token, which allows the next fill to drop everything before it; an offset
// kept from before a peek must therefore not be used to read bytes again.
std::optional<unsigned char> Cursor::peek_token() {
  while (has(m_pos)) {
    const unsigned char c = at(m_pos);
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      m_hold = m_pos;
      return c;
    }
    ++m_pos;
  }
  m_hold = m_pos;
  return std::nullopt;
}

// Makes the byte at `offset` available, or returns false when the text has ended. Both the erase
// and the growth of `m_storage` can leave `m_window` pointing at old bytes, so it is set again on
// each way out after them, and no view into the window may be kept across a call.
bool Cursor::fill(std::size_t offset) {
  if (m_source == nullptr || m_source_ended) return false;
  // What lies before the held offset is dropped once it is a good part of the window, counting its lines so
  // that positions can still be told.
  const std::size_t drop = m_hold - m_base;
  // Waiting until half the window can go keeps the erase cheap, since it never moves many more
  // bytes than it frees. With 100 droppable bytes in a window of 65536, nothing is moved yet.
  if (drop > 0 && drop >= m_storage.size() / 2) {
    const char* begin = m_storage.data();
    for (const char* p = begin; (p = static_cast<const char*>(std::memchr(p, '\n', drop - (p - begin)))) != nullptr;
         ++p) {
      ++m_line;
      m_line_start = m_base + static_cast<std::size_t>(p - begin) + 1;
    }
    m_storage.erase(0, drop);
    m_base += drop;
  }
  // One read may bring fewer bytes than are needed to reach `offset`, so reading goes on until it
  // is covered or the source gives nothing more.
  while (offset - m_base >= m_storage.size()) {
    const std::size_t before = m_storage.size();
    // The room is read into as it is (no zeros written first): a source may give a few bytes at a time.
    Result<std::size_t> got = 0;
    m_storage.resize_and_overwrite(before + k_read_size, [&](char* data, std::size_t) {
      got = m_source->read(data + before, k_read_size);
      return before + (got ? *got : 0);
    });
    // An empty read and a failed one both end the text for good, and later calls return false at
    // once. The failure is kept apart so that a caller can tell a broken source from a short text.
    if (!got || *got == 0) {
      if (!got) m_source_failure = got.error();
      m_source_ended = true;
      m_window = m_storage;
      return false;
    }
  }
  m_window = m_storage;
  return true;
}

ReadResult<std::string> Cursor::read_string() {
  std::string out;
  if (auto s = read_string_into(out); !s) return failure(s.error());
  return out;
}

ReadStatus Cursor::read_string_into(std::string& out) {
  out.clear();
  if (auto s = scan_string(&out); !s) return s;
  // The whole decoded string is checked at once, so the error is placed after the closing quote
  // and not at the bad byte. Strings passed over by skip_value do not come through here and are
  // not checked.
  if (!is_valid_utf8(out)) return failure(error_here("invalid unicode code point"));
  return {};
}

// Scan a string body after its opening quote up to and including the closing quote; with `out`, decode it
// there. Without `out` (a skipped value) escapes are only checked for their form.
ReadStatus Cursor::scan_string(std::string* out) {
  for (;;) {
    // The plain bytes up to the next quote, backslash or control character, taken a window at a time.
    for (;;) {
      // An absolute offset, turned into a window index only when the run is copied.
      const std::size_t run = m_pos;
      const std::size_t end = m_base + m_window.size();
      while (m_pos < end) {
        const unsigned char c = at(m_pos);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++m_pos;
      }
      // The run has to be copied before `has` is called below, because a fill may drop or move
      // these bytes.
      if (out) out->append(m_window.data() + (run - m_base), m_pos - run);
      if (m_pos < end) break;
      // Everything up to here has been copied or is being skipped, so the window may let go of it.
      // Without this a long string would stay in the window from its first byte to its last.
      m_hold = m_pos;
      if (!has(m_pos)) return failure(error_here("EOF while parsing a string"));
    }
    // The byte is consumed before it is judged, which places the control character error just
    // after that character.
    const unsigned char c = at(m_pos++);
    if (c == '"') return {};
    if (c == '\\') {
      if (auto s = scan_escape(out); !s) return s;
      continue;
    }
    return failure(error_here("control character (\\u0000-\\u001F) found while parsing a string"));
  }
}

ReadStatus Cursor::scan_escape(std::string* out) {
  if (!has(m_pos)) return failure(error_here("EOF while parsing a string"));
  const char c = static_cast<char>(at(m_pos++));
  char plain;
  switch (c) {
  case '"':
    plain = '"';
    break;
  case '\\':
    plain = '\\';
    break;
  case '/':
    plain = '/';
    break;
  case 'b':
    plain = '\b';
    break;
  case 'f':
    plain = '\f';
    break;
  case 'n':
    plain = '\n';
    break;
  case 'r':
    plain = '\r';
    break;
  case 't':
    plain = '\t';
    break;
  case 'u': {
    auto unit = read_hex4();
    if (!unit) return failure(unit.error());
    // A skipped string needs four hex digits here and nothing more. Whether surrogates pair up is
    // not looked at, and the second half of a pair is met by scan_string as an escape of its own.
    if (!out) return {};
    std::uint32_t code = *unit;
    if (code >= 0xDC00 && code <= 0xDFFF) return failure(error_here("lone leading surrogate in hex escape"));
    if (code >= 0xD800 && code <= 0xDBFF) {
      // A leading surrogate must be followed at once by the escape of a trailing one.
      for (char expected : {'\\', 'u'}) {
        if (!has(m_pos)) return failure(error_here("EOF while parsing a string"));
        if (static_cast<char>(at(m_pos++)) != expected) return failure(error_here("unexpected end of hex escape"));
      }
      auto low = read_hex4();
      if (!low) return failure(low.error());
      if (*low < 0xDC00 || *low > 0xDFFF) return failure(error_here("lone leading surrogate in hex escape"));
      code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00u);
    }
    append_utf8(*out, code);
    return {};
  }
  default:
    return failure(error_here("invalid escape"));
  }
  if (out) *out += plain;
  return {};
}

ReadResult<std::uint16_t> Cursor::read_hex4() {
  // Asking for the last of the four bytes covers the other three as well. When the text is too
  // short, the rest is consumed so that the error is placed at its end.
  if (!has(m_pos + 3)) {
    while (has(m_pos))
      ++m_pos;
    return failure(error_here("EOF while parsing a string"));
  }
  unsigned value = 0;
  bool valid = true;
  for (int i = 0; i < 4; ++i) {
    int digit = hex_value(at(m_pos++));
    if (digit < 0) valid = false;
    value = value * 16 + static_cast<unsigned>(digit < 0 ? 0 : digit);
  }
  if (!valid) return failure(error_here("invalid escape"));
  return static_cast<std::uint16_t>(value);
}

// Consume a number's lexeme, checking its form; true when it has neither fraction nor exponent.
ReadResult<bool> Cursor::scan_number() {
  // Both helpers ask `has` first and answer no at the end of the text, so a number may be the last
  // thing in it.
  auto digit_at = [&](std::size_t i) { return has(i) && is_digit(at(i)); };
  auto byte_is = [&](std::size_t i, char c) { return has(i) && at(i) == static_cast<unsigned char>(c); };
  if (byte_is(m_pos, '-')) ++m_pos;
  if (!has(m_pos)) return failure(error_here("EOF while parsing a value"));
  const unsigned char first = at(m_pos++);
  if (first == '0') {
    // Only one leading zero.
    if (digit_at(m_pos)) return failure(error_peek("invalid number"));
  } else if (first >= '1' && first <= '9') {
    while (digit_at(m_pos))
      ++m_pos;
  } else {
    return failure(error_here("invalid number"));
  }
  bool integer = true;
  if (byte_is(m_pos, '.')) {
    integer = false;
    ++m_pos;
    if (!has(m_pos)) return failure(error_peek("EOF while parsing a value"));
    if (!digit_at(m_pos)) return failure(error_peek("invalid number"));
    while (digit_at(m_pos))
      ++m_pos;
  }
  if (byte_is(m_pos, 'e') || byte_is(m_pos, 'E')) {
    // An exponent makes the number floating even when its value is whole, so `1e3` is refused by a
    // reader that wants an integer.
    integer = false;
    ++m_pos;
    if (byte_is(m_pos, '+') || byte_is(m_pos, '-')) ++m_pos;
    if (!has(m_pos)) return failure(error_here("EOF while parsing a value"));
    if (!is_digit(at(m_pos++))) return failure(error_here("invalid number"));
    while (digit_at(m_pos))
      ++m_pos;
  }
  // A number ends at the first byte that cannot continue it, and that byte is left for the next
  // step: in `[12x]` it is next_element that objects to the `x`.
  return integer;
}

// The caller must have peeked at the number's first byte, as this puts `m_hold` on it and keeps
// the whole lexeme in the window until it is converted.
ReadResult<Number> Cursor::read_number() {
  const std::size_t start = m_pos;
  auto integer = scan_number();
  if (!integer) return failure(integer.error());
  // The lexeme is still in the window: nothing after the token's start (held by peek_token) is dropped.
  std::string_view lexeme = m_window.substr(start - m_base, m_pos - start);
  const bool negative = lexeme.front() == '-';
  Number number;
  if (*integer) {
    std::string_view magnitude_text = negative ? lexeme.substr(1) : lexeme;
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(magnitude_text.data(), magnitude_text.data() + magnitude_text.size(), magnitude);
    // An integer too large for 64 bits is not an error. 18446744073709551615 still fits, but for
    // 18446744073709551616 from_chars fails and the lexeme is read as floating point below.
    if (ec == std::errc()) {
      constexpr std::uint64_t k_negative_limit = std::uint64_t{1} << 63;
      if (!negative) {
        number.kind = Number::Kind::unsigned_integer;
        number.unsigned_value = magnitude;
        return number;
      }
      // "-0" and magnitudes beyond the signed range are read as floating point.
      if (magnitude != 0 && magnitude <= k_negative_limit) {
        number.kind = Number::Kind::negative_integer;
        // The magnitude 2^63 has no positive counterpart in a signed 64-bit integer, so it cannot
        // be cast and negated like the others; -9223372036854775808 is taken straight from the
        // limits.
        number.negative_value = magnitude == k_negative_limit ? std::numeric_limits<std::int64_t>::min()
                                                              : -static_cast<std::int64_t>(magnitude);
        return number;
      }
    }
  }
  auto value = floating_value(lexeme);
  if (!value) return failure(error_here("number out of range"));
  number.kind = Number::Kind::floating;
  number.floating_value = *value;
  return number;
}

// A wrong byte is consumed before the error is made, so the position lies after it. What follows a
// complete literal is not looked at: in `nullx` the `x` is left for the next step.
ReadStatus Cursor::read_literal(std::string_view rest) {
  for (char expected : rest) {
    if (!has(m_pos)) return failure(error_here("EOF while parsing a value"));
    if (at(m_pos++) != static_cast<unsigned char>(expected)) return failure(error_here("expected ident"));
  }
  return {};
}

// The opening bracket is consumed unseen, so the caller must have peeked at it. The depth goes
// down again only when next_element or next_key consumes the closing bracket, so a container has
// to be read until they return false.
ReadStatus Cursor::enter() {
  if (m_depth >= k_max_depth) return failure(error_peek("recursion limit exceeded"));
  ++m_depth;
  ++m_pos;
  return {};
}

// `first` belongs to the caller, starts as true for each list and tells whether a comma is due.
// The element's first byte stays unconsumed. `[1,]` fails here as a trailing comma, while in
// `[,1]` the comma is handed on as an element and the value reader refuses it.
ReadResult<bool> Cursor::next_element(bool& first) {
  auto next = peek_token();
  if (!next) return failure(error_peek("EOF while parsing a list"));
  if (*next == ']') {
    ++m_pos;
    --m_depth;
    return false;
  }
  if (first) {
    first = false;
    return true;
  }
  if (*next != ',') return failure(error_peek("expected `,` or `]`"));
  ++m_pos;
  next = peek_token();
  if (!next) return failure(error_peek("EOF while parsing a value"));
  if (*next == ']') return failure(error_peek("trailing comma"));
  return true;
}

// Works like next_element, but goes one byte into the key. After true the caller must read the
// rest of the string, then the colon, then the value, before calling again.
ReadResult<bool> Cursor::next_key(bool& first) {
  auto next = peek_token();
  if (!next) return failure(error_peek("EOF while parsing an object"));
  if (*next == '}') {
    ++m_pos;
    --m_depth;
    return false;
  }
  if (first) {
    first = false;
  } else {
    if (*next != ',') return failure(error_peek("expected `,` or `}`"));
    ++m_pos;
    next = peek_token();
    if (!next) return failure(error_peek("EOF while parsing a value"));
    if (*next == '}') return failure(error_peek("trailing comma"));
  }
  if (*next != '"') return failure(error_peek("key must be a string"));
  ++m_pos;
  return true;
}

ReadStatus Cursor::read_colon() {
  auto next = peek_token();
  if (!next) return failure(error_peek("EOF while parsing an object"));
  if (*next != ':') return failure(error_peek("expected `:`"));
  ++m_pos;
  return {};
}

// Calls itself once for each level of nesting, with `enter` setting the limit. Only the form is
// checked: repeated keys inside a skipped object pass, and so does a number such as `1e999`, since
// nothing is converted.
ReadStatus Cursor::skip_value() {
  auto next = peek_token();
  if (!next) return failure(error_peek("EOF while parsing a value"));
  switch (*next) {
  case 'n':
    ++m_pos;
    return read_literal("ull");
  case 't':
    ++m_pos;
    return read_literal("rue");
  case 'f':
    ++m_pos;
    return read_literal("alse");
  case '"':
    ++m_pos;
    return scan_string(nullptr);
  case '[': {
    if (auto s = enter(); !s) return s;
    bool first = true;
    for (;;) {
      auto more = next_element(first);
      if (!more) return failure(more.error());
      if (!*more) return {};
      if (auto s = skip_value(); !s) return s;
    }
  }
  case '{': {
    if (auto s = enter(); !s) return s;
    bool first = true;
    for (;;) {
      auto more = next_key(first);
      if (!more) return failure(more.error());
      if (!*more) return {};
      if (auto s = scan_string(nullptr); !s) return s;
      if (auto s = read_colon(); !s) return s;
      if (auto s = skip_value(); !s) return s;
    }
  }
  default:
    if (*next == '-' || is_digit(*next)) {
      auto number = scan_number();
      if (!number) return failure(number.error());
      return {};
    }
    return failure(error_peek("expected value"));
  }
}

// Peeks for itself, so it can be called right after the caller's own peek. Consuming the scalar
// serves both to name its value, as in "integer `5`", and to find out whether it is well formed;
// `trux` gives the literal's error, not a type error.
ReadError Cursor::invalid_type(std::string_view expected) {
  auto next = peek_token();
  if (!next) return error_peek("EOF while parsing a value");
  std::string found;
  switch (*next) {
  case 'n':
  case 't':
  case 'f': {
    // `next` holds a copy of the byte, so it can still be compared after the literal has been
    // consumed and the window has moved.
    ++m_pos;
    std::string_view rest = *next == 'n' ? "ull" : *next == 't' ? "rue" : "alse";
    if (auto s = read_literal(rest); !s) return s.error();
    found = *next == 'n' ? "null" : *next == 't' ? "boolean `true`" : "boolean `false`";
    break;
  }
  case '"': {
    ++m_pos;
    auto text = read_string();
    if (!text) return text.error();
    found = "string " + debug_quoted(*text);
    break;
  }
  case '[':
    found = "sequence";
    break;
  case '{':
    found = "map";
    break;
  default: {
    if (*next != '-' && !is_digit(*next)) return error_peek("expected value");
    auto number = read_number();
    if (!number) return number.error();
    found = describe_number(*number);
  }
  }
  return error_here("invalid type: " + found + ", expected " + std::string(expected));
}

ReadStatus Cursor::finish() {
  if (peek_token()) return failure(error_peek("trailing characters"));
  return {};
}

std::string Cursor::located(const ReadError& error) {
  std::size_t offset = error.offset;
  // Brings an offset beyond the end of the text back to that end, so that the loop below reads
  // only bytes that exist.
  while (offset > m_base && !has(offset - 1))
    --offset;
  std::size_t line = m_line;
  std::size_t line_start = m_line_start;
  // `m_line` and `m_line_start` already account for the lines dropped from the window, so counting
  // starts at its first byte.
  for (std::size_t i = m_base; i < offset; ++i) {
    if (at(i) == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return error.message + " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
}

} // namespace cvk::manifest::json
