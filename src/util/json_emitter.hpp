#pragma once

#include "util/error.hpp"
#include "util/files.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace cvk {

enum class JsonLayout {
  pretty,  // a line feed and two spaces per level before each member or element, ": " after each key
  compact, // no white space at all
};

// Writes one JSON text token by token through a fixed buffer into a sink, with the separators and indentation
// of its layout, so that a large document never exists whole in memory. Strings are escaped with a backslash
// for the quotation mark and the backslash itself, as \b \f \n \r \t for those five control characters and as
// \u00xx (lowercase hexadecimal) for the other characters below U+0020; every other byte, the slash, U+007F and
// non-ASCII text included, is written unchanged. An empty object or array is "{}" or "[]". After the first
// failure of the sink nothing more is written, and `finish` returns that failure.
class JsonEmitter {
public:
  JsonEmitter(ByteSink& sink, JsonLayout layout);
  JsonEmitter(const JsonEmitter&) = delete;
  JsonEmitter& operator=(const JsonEmitter&) = delete;

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

  // The key of the next member of the object being written; its value follows.
  void key(std::string_view name);

  // Values: a member's value after `key`, or the next element of the array being written.
  void string(std::string_view text);
  void optional_string(std::optional<std::string_view> text);
  void optional_string(const std::optional<std::string>& text);
  void null();
  void number(std::uint64_t value);
  void boolean(bool value);

  // Write out what is buffered; the sink's first failure.
  Status finish();

private:
  void open(char bracket);
  void close(char bracket);
  void begin_value();
  void separate();
  void put(char c);
  void put(std::string_view bytes);
  void put_escaped(std::string_view text);
  void flush();

  ByteSink& m_sink;
  bool m_pretty;
  std::string m_nesting; // the open brackets, innermost last
  bool m_first = true;   // nothing written yet in the innermost container
  std::unique_ptr<char[]> m_buffer;
  std::size_t m_used = 0;
  std::optional<Error> m_failure;
};

} // namespace cvk
