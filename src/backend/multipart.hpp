#pragma once

#include "backend/client.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace cvk {
class Progress;
}

namespace cvk::backend {

// Make a multipart boundary: 16 characters drawn at random from A-Z, a-z and 0-9.
std::string random_boundary();

// A multipart body laid out in memory and streamed from its files, which stay open until they have been sent.
class MultipartStream {
public:
  // Open every file of `body` and lay out the parts around `boundary`: text fields in the order given, then
  // file fields last given first; "Error writing field \"<name>\": <error>" when a file cannot be opened.
  static Result<std::unique_ptr<MultipartStream>> open(const MultipartBody& body, std::string boundary);
  ~MultipartStream();
  MultipartStream(const MultipartStream&) = delete;
  MultipartStream& operator=(const MultipartStream&) = delete;

  // Return the boundary the parts are delimited by.
  const std::string& boundary() const { return m_boundary; }

  // Fill `buffer` with the next bytes of the body and return how many; 0 at the end; the system's error when
  // a file read fails.
  Result<std::size_t> read(char* buffer, std::size_t size);

private:
  struct Segment {
    std::string text; // used when `fd` is closed
    Fd fd;
    std::string file;
  };

  MultipartStream() = default;
  void add_text(std::string text);
  void next_segment();

  std::string m_boundary;
  std::vector<Segment> m_segments;
  std::size_t m_index = 0;
  std::size_t m_offset = 0;
  std::uint64_t m_file_bytes = 0;
  std::string m_label;
  std::unique_ptr<Progress> m_progress; // erased when the body is done with
};

} // namespace cvk::backend
