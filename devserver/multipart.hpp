#pragma once

#include "util/error.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace cvk::devserver {

// The headers of one part of a multipart/form-data body.
struct PartHeader {
  std::string name;
  std::optional<std::string> filename;
  std::string content_type;
};

// A streaming reader of multipart/form-data bodies: it holds at most one header block and a delimiter's
// length of data, so a part of any size passes through in fixed memory. Feed it the body as it arrives;
// it reports each part's headers, then the part's data in pieces.
class MultipartParser {
public:
  // Called at the start of each part; return false to stop reading (the caller keeps its own reason).
  using OnPart = std::function<bool(const PartHeader&)>;
  // Called with the next piece of the current part's data; return false to stop reading.
  using OnData = std::function<bool(std::string_view)>;

  // The boundary named by a Content-Type header value; an error with a short reason when the type is not
  // multipart/form-data or the boundary is missing or malformed.
  static Result<std::string> boundary_of(std::string_view content_type);

  MultipartParser(std::string boundary, OnPart on_part, OnData on_data);

  // Take the next bytes of the body. False once the body is malformed or a callback refused; then
  // `error()` is the reason (empty when a callback refused).
  bool feed(std::string_view data);
  // Whether the closing delimiter has been read.
  bool complete() const { return m_state == State::epilogue; }
  const std::string& error() const { return m_error; }

private:
  enum class State { preamble, after_delimiter, headers, body, epilogue, failed };
  bool fail_with(std::string reason);
  bool start_part(std::string_view header_block);

  std::string m_delimiter;
  OnPart m_on_part;
  OnData m_on_data;
  std::string m_buffer;
  State m_state = State::preamble;
  std::string m_error;
  std::size_t m_parts = 0;
  std::size_t m_skipped = 0;
};

} // namespace cvk::devserver
