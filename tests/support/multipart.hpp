#pragma once

#include "support/fake_backend.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cvk::test {

// One part of a multipart body.
struct MultipartPart {
  std::string name;
  std::string filename; // "" when the part has none
  std::string type;     // "" when the part has none
  std::string content;
};

// Split a multipart body as the client writes it (leading CR LF, no CR LF after the closing delimiter).
inline std::vector<MultipartPart> multipart_parts(const RecordedRequest& request) {
  const std::string type = request.header("Content-Type");
  const std::string delimiter = "\r\n--" + type.substr(type.find("boundary=") + 9);
  const std::string& body = request.body;
  std::vector<MultipartPart> parts;
  EXPECT_TRUE(body.starts_with(delimiter + "\r\n"));
  EXPECT_TRUE(body.ends_with(delimiter + "--"));
  std::size_t pos = 0;
  while (body.compare(pos, delimiter.size() + 2, delimiter + "\r\n") == 0) {
    const std::size_t head_start = pos + delimiter.size() + 2;
    const std::size_t head_end = body.find("\r\n\r\n", head_start);
    if (head_end == std::string::npos) break;
    const std::string head = body.substr(head_start, head_end - head_start);
    const std::size_t next = body.find(delimiter, head_end + 4);
    if (next == std::string::npos) break;
    auto quoted = [&](const std::string& key) {
      auto at = head.find("; " + key + "=\"");
      if (at == std::string::npos) return std::string();
      at += key.size() + 4;
      return head.substr(at, head.find('"', at) - at);
    };
    MultipartPart part;
    part.name = quoted("name");
    part.filename = quoted("filename");
    if (auto at = head.find("Content-Type: "); at != std::string::npos) part.type = head.substr(at + 14);
    part.content = body.substr(head_end + 4, next - head_end - 4);
    parts.push_back(std::move(part));
    pos = next;
  }
  return parts;
}

} // namespace cvk::test
