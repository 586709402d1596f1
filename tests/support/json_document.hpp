#pragma once

// The JSON documents that commands answer with under --json, read into a small tree by the manifest's strict
// reader, so that tests compare values rather than texts.

#include "manifest/json_reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace cvk::test {

// One JSON value. Numbers are the unsigned integers the documents hold; members keep their order.
class JsonValue {
public:
  using Array = std::vector<JsonValue>;
  using Object = std::vector<std::pair<std::string, JsonValue>>;

  JsonValue() = default;
  template <typename T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, JsonValue>) explicit JsonValue(T value)
      : m_value(std::move(value)) {}

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(m_value); }
  bool is_object() const { return std::holds_alternative<Object>(m_value); }
  bool has(std::string_view key) const {
    if (!is_object()) return false;
    for (const auto& [name, value] : std::get<Object>(m_value))
      if (name == key) return true;
    return false;
  }
  // The member `key` of an object; a failed expectation and null when there is none.
  const JsonValue& operator[](std::string_view key) const {
    static const JsonValue s_missing;
    if (is_object()) {
      for (const auto& [name, value] : std::get<Object>(m_value))
        if (name == key) return value;
    }
    ADD_FAILURE() << "no member \"" << key << "\"";
    return s_missing;
  }
  // The element `index` of an array.
  const JsonValue& operator[](std::size_t index) const { return array().at(index); }
  std::size_t size() const { return is_object() ? std::get<Object>(m_value).size() : array().size(); }
  const Array& array() const { return get<Array>("an array"); }
  // The names of an object's members, in order.
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const auto& member : get<Object>("an object"))
      out.push_back(member.first);
    return out;
  }
  const std::string& str() const { return get<std::string>("a string"); }
  std::uint64_t num() const { return get<std::uint64_t>("a number"); }
  bool boolean() const { return get<bool>("a boolean"); }

private:
  template <typename T> const T& get(const char* what) const {
    static const T s_default{};
    if (const T* value = std::get_if<T>(&m_value)) return *value;
    ADD_FAILURE() << "the value is not " << what;
    return s_default;
  }

  std::variant<std::nullptr_t, bool, std::uint64_t, std::string, Array, Object> m_value = nullptr;
};

namespace detail {

inline manifest::json::ReadResult<JsonValue> read_value(manifest::json::Cursor& cursor) {
  using manifest::json::ReadError;
  const auto next = cursor.peek_token();
  if (!next) return std::unexpected(cursor.error_peek("EOF while parsing a value"));
  auto literal = [&](std::string_view rest, JsonValue value) -> manifest::json::ReadResult<JsonValue> {
    cursor.bump();
    if (auto read = cursor.read_literal(rest); !read) return std::unexpected(read.error());
    return value;
  };
  switch (*next) {
  case 'n':
    return literal("ull", JsonValue());
  case 't':
    return literal("rue", JsonValue(true));
  case 'f':
    return literal("alse", JsonValue(false));
  case '"': {
    cursor.bump();
    auto text = cursor.read_string();
    if (!text) return std::unexpected(text.error());
    return JsonValue(std::move(*text));
  }
  case '[': {
    if (auto entered = cursor.enter(); !entered) return std::unexpected(entered.error());
    JsonValue::Array elements;
    for (bool first = true;;) {
      auto more = cursor.next_element(first);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      auto element = read_value(cursor);
      if (!element) return element;
      elements.push_back(std::move(*element));
    }
    return JsonValue(std::move(elements));
  }
  case '{': {
    if (auto entered = cursor.enter(); !entered) return std::unexpected(entered.error());
    JsonValue::Object members;
    for (bool first = true;;) {
      auto more = cursor.next_key(first);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      auto key = cursor.read_string();
      if (!key) return std::unexpected(key.error());
      if (auto colon = cursor.read_colon(); !colon) return std::unexpected(colon.error());
      auto value = read_value(cursor);
      if (!value) return value;
      members.emplace_back(std::move(*key), std::move(*value));
    }
    return JsonValue(std::move(members));
  }
  default: {
    auto number = cursor.read_number();
    if (!number) return std::unexpected(number.error());
    if (number->kind != manifest::json::Number::Kind::unsigned_integer) {
      return std::unexpected(cursor.error_here("the documents hold no " + manifest::json::describe_number(*number)));
    }
    return JsonValue(number->unsigned_value);
  }
  }
}

} // namespace detail

// Read `text` as exactly one JSON value (white space around it allowed); the reader's located message otherwise.
inline std::expected<JsonValue, std::string> parse_json(std::string_view text) {
  manifest::json::Cursor cursor(text);
  auto value = detail::read_value(cursor);
  if (!value) return std::unexpected(cursor.located(value.error()));
  if (auto end = cursor.finish(); !end) return std::unexpected(cursor.located(end.error()));
  return std::move(*value);
}

// The standard output of a run with --json: exactly one compact document on one line; a failed assertion
// and null otherwise.
inline JsonValue document_of(const std::string& out) {
  EXPECT_TRUE(out.ends_with('\n') && out.find('\n') == out.size() - 1) << "one line: " << out;
  auto document = parse_json(out);
  EXPECT_TRUE(document) << (document ? "" : document.error()) << "\n" << out;
  if (!document) return JsonValue();
  EXPECT_TRUE(document->has("ok")) << out;
  return std::move(*document);
}

} // namespace cvk::test
