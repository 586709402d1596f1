#pragma once

#include <string>
#include <string_view>

namespace cvk::devserver {

// `text` as a JSON string literal: quoted, with quotation mark, backslash and control characters escaped.
inline std::string json_quote(std::string_view text) {
  static constexpr char k_hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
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
    default:
      if (c < 0x20) {
        out += "\\u00";
        out.push_back(k_hex[c >> 4]);
        out.push_back(k_hex[c & 0x0f]);
      } else {
        out.push_back(ch);
      }
    }
  }
  out.push_back('"');
  return out;
}

} // namespace cvk::devserver
