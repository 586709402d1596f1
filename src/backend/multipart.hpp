#pragma once

#include "backend/request.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/trailing_sha256.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cvk::backend {

// Make a multipart boundary: 16 characters drawn at random from A-Z, a-z and 0-9.
std::string random_boundary();

// A multipart body laid out in memory and streamed from its files, which stay open until the stream goes away.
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

  // Fill `buffer` with the next bytes of the body and return how many; 0 at the end. The system's error when a
  // file read fails; for a file field with a SHA-256, an error naming the file when the bytes read from it, all
  // of them hashed on their way, do not have it (the body then ends before its last part).
  Result<std::size_t> read(char* buffer, std::size_t size);

  // Start the body again from its first byte, the files from their beginnings; false when a file cannot go back.
  bool rewind();

  // The bytes read from the files so far.
  std::uint64_t file_bytes_read() const { return m_file_bytes_read; }
  // Whether the body stopped because a file's bytes did not have their SHA-256.
  bool bytes_differ() const { return m_bytes_differ; }

private:
  struct Segment {
    std::string text; // used when `fd` is closed
    Fd fd;
    std::string file;
    std::optional<std::string> sha256; // what the file's bytes must hash to
    std::uint64_t size = 0;            // as the file was opened
  };

  MultipartStream() = default;
  void add_text(std::string text);
  Status end_of_file(const Segment& segment);

  std::string m_boundary;
  std::vector<Segment> m_segments;
  std::size_t m_index = 0;
  std::size_t m_offset = 0;
  std::uint64_t m_file_bytes_read = 0;
  // Of the file being read, when it has a SHA-256 to match: a large file's bytes are hashed on another thread
  // while they are sent.
  std::unique_ptr<TrailingSha256> m_digest;
  bool m_bytes_differ = false;
};

} // namespace cvk::backend
