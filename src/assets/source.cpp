/*
 * Opens an asset together with a snapshot of its metadata, then reads it forward while tracking
 * the position against the snapshot's size; whoever seeks the descriptor must call `moved_to`, or
 * the end is misjudged.
 */
#include "assets/source.hpp"

#include "util/text.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace cvk::assets {
Result<std::size_t> Source::read(char* buffer, std::size_t count) {
  if (m_ended || count == 0) return 0;
  auto read = read_some(fd.get(), buffer, count);
  if (!read) return fail(about_file(std::move(read).error(), path));
  const std::size_t got = *read;
  m_position += got;
  // With size 100 and count 64, reads of 64 and 36 set this; a full read never does, so size 64
  // takes another call.
  m_ended = got == 0 || (got < count && m_position == size);
  return got;
}

Result<std::size_t> Source::read_full(char* buffer, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    CVK_TRY_ASSIGN(std::size_t got, read(buffer + done, count - done));
    if (got == 0) break;
    done += got;
  }
  return done;
}

Result<Source> open_source(const std::filesystem::path& path, Listed listed) {
  struct stat st {};
  Source source;
  CVK_TRY_ASSIGN(source.fd, open_regular_file(path, &st, listed));
  source.path = path;
  source.size = static_cast<std::uint64_t>(st.st_size);
  source.device = static_cast<std::uint64_t>(st.st_dev);
  source.inode = static_cast<std::uint64_t>(st.st_ino);
  // st_blocks counts 512-byte units: 8 blocks hold 4096 bytes, so a size of 10000 is sparse.
  source.sparse = static_cast<std::uint64_t>(st.st_blocks) * 512 < source.size;
  source.modified = st.st_mtim;
  source.permissions = st.st_mode & 07777;
  return source;
}

} // namespace cvk::assets
