/*
 * Turns a sequence of calls into JSON text: tokens pass through the put functions into a buffer,
 * which flush hands to the sink. The stack of open brackets and the flag for a still empty
 * container decide where commas, line feeds and indentation go. The caller must keep a valid
 * order, a key before each member's value and an end for each begin, since nothing here checks it.
 * A sink failure is kept until finish, which has to come last because no other call writes out the
 * remainder.
 */
#include "util/json_emitter.hpp"

#include <array>
#include <charconv>
#include <cstring>

namespace cvk {

namespace {

constexpr std::size_t k_buffer_size = 64 * 1024;

// Bytes that a JSON string cannot hold as they are: the control characters, the quotation mark, the backslash.
constexpr std::array<bool, 256> k_escaped = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c)
    table[static_cast<std::size_t>(c)] = true;
  table['"'] = true;
  table['\\'] = true;
  return table;
}();

} // namespace

JsonEmitter::JsonEmitter(ByteSink& sink, JsonLayout layout)
    : m_sink(sink), m_pretty(layout == JsonLayout::pretty),
      m_buffer(std::make_unique_for_overwrite<char[]>(k_buffer_size)) {}

void JsonEmitter::key(std::string_view name) {
  // The comma goes before the key, and begin_value then adds none inside an object: a second
  // member "b" in compact layout starts as ,"b": and its value follows.
  separate();
  put_escaped(name);
  put(m_pretty ? std::string_view(": ") : std::string_view(":"));
}

void JsonEmitter::string(std::string_view text) {
  begin_value();
  put_escaped(text);
}

void JsonEmitter::optional_string(std::optional<std::string_view> text) {
  if (text) {
    string(*text);
  } else {
    null();
  }
}

void JsonEmitter::optional_string(const std::optional<std::string>& text) {
  optional_string(text ? std::optional<std::string_view>(*text) : std::nullopt);
}

void JsonEmitter::null() {
  begin_value();
  put("null");
}

void JsonEmitter::number(std::uint64_t value) {
  begin_value();
  // The largest 64-bit value has 20 digits, so the conversion cannot run out of room.
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

void JsonEmitter::boolean(bool value) {
  begin_value();
  put(value ? "true" : "false");
}

Status JsonEmitter::finish() {
  flush();
  if (m_failure) return fail(*m_failure);
  return {};
}

void JsonEmitter::open(char bracket) {
  // The separator belongs to the parent, so it is written before the new bracket is pushed and the
  // first-element flag is reset.
  begin_value();
  put(bracket);
  m_nesting.push_back(bracket);
  m_first = true;
}

void JsonEmitter::close(char bracket) {
  // Popping first puts the closing bracket one level left of its contents: elements at depth 2 are
  // indented four spaces, their bracket two.
  m_nesting.pop_back();
  if (!m_first && m_pretty) {
    put('\n');
    for (std::size_t i = 0; i < m_nesting.size(); ++i)
      put("  ");
  }
  put(bracket);
  // The container was a value of its parent, which is therefore no longer empty.
  m_first = false;
}

// An element of an array is separated from the one before it; a member's value follows its key directly.
void JsonEmitter::begin_value() {
  if (!m_nesting.empty() && m_nesting.back() == '[') separate();
}

void JsonEmitter::separate() {
  if (!m_first) put(',');
  m_first = false;
  if (m_pretty) {
    put('\n');
    for (std::size_t i = 0; i < m_nesting.size(); ++i)
      put("  ");
  }
}

void JsonEmitter::put(char c) {
  // After a sink failure flush still empties the buffer, so this index stays in range.
  if (m_used == k_buffer_size) flush();
  m_buffer[m_used++] = c;
}

void JsonEmitter::put(std::string_view bytes) {
  if (bytes.size() > k_buffer_size - m_used) {
    // Buffered bytes leave first to keep the order; a piece as large as the whole buffer then goes
    // straight to the sink.
    flush();
    if (bytes.size() >= k_buffer_size) {
      if (!m_failure) {
        if (auto written = m_sink.write(bytes); !written) m_failure = written.error();
      }
      return;
    }
  }
  std::memcpy(m_buffer.get() + m_used, bytes.data(), bytes.size());
  m_used += bytes.size();
}

void JsonEmitter::put_escaped(std::string_view text) {
  put('"');
  // For a"b the quote at index 1 writes a, moves the start to 2 and adds the escape; the b goes
  // out after the loop.
  std::size_t run = 0; // start of the bytes not yet written, which need no escape
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!k_escaped[c]) continue;
    put(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
    case '"':
      put("\\\"");
      break;
    case '\\':
      put("\\\\");
      break;
    case '\b':
      put("\\b");
      break;
    case '\f':
      put("\\f");
      break;
    case '\n':
      put("\\n");
      break;
    case '\r':
      put("\\r");
      break;
    case '\t':
      put("\\t");
      break;
    default: {
      static constexpr char k_hex[] = "0123456789abcdef";
      const char escape[] = {'\\', 'u', '0', '0', k_hex[c >> 4], k_hex[c & 0xF]};
      put(std::string_view(escape, sizeof escape));
    }
    }
  }
  put(text.substr(run));
  put('"');
}

void JsonEmitter::flush() {
  if (m_used == 0) return;
  if (!m_failure) {
    if (auto written = m_sink.write(std::string_view(m_buffer.get(), m_used)); !written) m_failure = written.error();
  }
  m_used = 0;
}

} // namespace cvk
