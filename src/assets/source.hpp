#pragma once

#include "util/error.hpp"
#include "util/files.hpp"

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <sys/types.h>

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
  mode_t permissions = 0; // its permission bits (07777) when it was opened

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

// The permission bits of a file made from files of the permission bits `asset` (for several, the bits they all
// have): their read and write bits, so that nobody may read a payload who may not read what it holds; no execute,
// set-id or sticky bit (a payload is data). The owner may always read it: the owner made it from the asset, and
// release sends it.
constexpr mode_t payload_permissions(mode_t asset) { return (asset & 0666) | 0400; }

} // namespace cvk::assets
