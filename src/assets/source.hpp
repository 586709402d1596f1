#pragma once

#include "util/error.hpp"
#include "util/files.hpp"

#include <cstdint>
#include <ctime>
#include <filesystem>

namespace cvk::assets {

// An asset opened for reading, with its device, inode, size and modification time when it was opened.
struct Source {
  Fd fd;
  std::filesystem::path path; // what its read errors name
  std::uint64_t size = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool sparse = false; // fewer blocks allocated than its size needs: it may have holes
  timespec modified{};

  // Read up to `count` bytes at the file offset; 0 at the end; the system error naming the file on failure. A short
  // read that ends at the size seen when the file was opened is taken as its end, which saves the call that would
  // return 0.
  Result<std::size_t> read(char* buffer, std::size_t count);
  // Fill `buffer` up to `count` bytes; fewer only at the end.
  Result<std::size_t> read_full(char* buffer, std::size_t count);
  // Tell `read` that the file offset was moved to `offset`.
  void moved_to(std::uint64_t offset) {
    m_position = offset;
    m_ended = false;
  }

private:
  std::uint64_t m_position = 0;
  bool m_ended = false;
};

// Open `path` for reading as `open_regular_file` does, keeping its size and identity.
Result<Source> open_source(const std::filesystem::path& path, Listed listed = Listed::unknown);

} // namespace cvk::assets
