#pragma once

// The strict JSON reading machinery behind the manifest and reply-record readers: a cursor over the text
// with the token-level steps, and failures that carry the byte offset their position is computed from.

#include "util/error.hpp"
#include "util/files.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace cvk::manifest::json {

// A reading failure: the message without position and the byte offset the position is computed from.
struct ReadError {
  std::string message;
  std::size_t offset = 0;
};

template <typename T> using ReadResult = std::expected<T, ReadError>;
using ReadStatus = std::expected<void, ReadError>;

// A JSON number as the reader classifies it.
struct Number {
  enum class Kind { unsigned_integer, negative_integer, floating };
  Kind kind = Kind::unsigned_integer;
  std::uint64_t unsigned_value = 0;
  std::int64_t negative_value = 0;
  double floating_value = 0;
};

// The number as type errors name it: "integer `5`", "integer `-1`", "floating point `1.5`".
std::string describe_number(const Number& number);

// Shortest text that reads back as `value`, always with a fraction or an exponent ("1.0", "1e20").
std::string format_floating(double value);

// A position in the text being read, which is either whole in memory or read piece by piece from a source
// through a window that keeps only the bytes still needed. "Here" is the offset after what has been consumed;
// "peek" is one byte further (the next, unconsumed byte), capped at the end of the text.
class Cursor {
public:
  // Containers nested deeper than this are refused, so skipping unknown values cannot exhaust the stack.
  static constexpr std::size_t k_max_depth = 128;

  explicit Cursor(std::string_view text) : m_window(text) {}
  explicit Cursor(ByteSource& source) : m_source(&source) {}
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  // Skip white space and return the next byte without consuming it; nothing at the end of the text.
  std::optional<unsigned char> peek_token();
  // Consume the byte returned by peek_token.
  void bump() { ++m_pos; }

  ReadError error_here(std::string message) const { return {std::move(message), m_pos}; }
  ReadError error_peek(std::string message) { return {std::move(message), has(m_pos) ? m_pos + 1 : m_pos}; }

  // Read the rest of a string whose opening quote has been consumed, decoding its escapes.
  ReadResult<std::string> read_string();
  // The same into `out`, which is cleared first (its storage is reused).
  ReadStatus read_string_into(std::string& out);
  // Read the number that starts at the next byte (a minus sign or a digit).
  ReadResult<Number> read_number();
  // Consume the rest of the literal `rest` whose first byte has been consumed.
  ReadStatus read_literal(std::string_view rest);
  // Consume a value of any kind.
  ReadStatus skip_value();

  // Consume the opening bracket at the next byte, refusing to nest deeper than k_max_depth.
  ReadStatus enter();
  // Move to the next element of a list: true at an element, false after consuming the closing bracket.
  ReadResult<bool> next_element(bool& first);
  // Move to the next member of an object: true after consuming the key's opening quote, false after
  // consuming the closing brace.
  ReadResult<bool> next_key(bool& first);
  // Consume the colon after a key.
  ReadStatus read_colon();

  // The type error for the value at the next byte, which is not of the `expected` kind: a scalar is
  // consumed first and the error placed after it; for a list or an object nothing is consumed. A syntax
  // error met on the way is returned instead.
  ReadError invalid_type(std::string_view expected);

  // Fail unless only white space remains.
  ReadStatus finish();

  // `error`'s message followed by " at line L column C".
  std::string located(const ReadError& error);

  // The source's failure, when reading it stopped short of its end.
  const std::optional<Error>& source_failure() const { return m_source_failure; }

private:
  // Whether the byte at `offset` exists, reading more of the source when it is not in the window yet.
  bool has(std::size_t offset) { return offset - m_base < m_window.size() || fill(offset); }
  unsigned char at(std::size_t offset) const { return static_cast<unsigned char>(m_window[offset - m_base]); }
  bool fill(std::size_t offset);

  ReadStatus scan_string(std::string* out);
  ReadStatus scan_escape(std::string* out);
  ReadResult<std::uint16_t> read_hex4();
  ReadResult<bool> scan_number();

  ByteSource* m_source = nullptr;
  std::string m_storage;     // the window's bytes when they come from a source
  std::string_view m_window; // the bytes from offset m_base on that are at hand
  std::size_t m_base = 0;
  std::size_t m_pos = 0;
  std::size_t m_hold = 0;       // the bytes before this offset are no longer needed
  std::size_t m_line = 1;       // line of m_base
  std::size_t m_line_start = 0; // offset where that line starts
  std::size_t m_depth = 0;
  bool m_source_ended = false;
  std::optional<Error> m_source_failure;
};

} // namespace cvk::manifest::json
