#include "assets/source.hpp"

#include "util/text.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace cvk::assets {
namespace {

const char* kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a file";
}

std::unexpected<Error> not_regular(const std::filesystem::path& path, mode_t mode) {
  if (S_ISDIR(mode)) return fail_wrapped("cannot read " + debug_quoted(lossy_path(path)), system_error(EISDIR));
  return fail(debug_quoted(lossy_path(path)) + " is " + kind_of(mode) + ", not a regular file");
}

} // namespace

Result<std::size_t> Source::read(char* buffer, std::size_t count) {
  if (m_ended || count == 0) return 0;
  CVK_TRY_ASSIGN(std::size_t got, read_some(fd.get(), buffer, count));
  m_position += got;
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

Result<Source> open_source(const std::filesystem::path& path) {
  // The kind is checked before opening, so that a device node is never opened; O_NONBLOCK keeps the open from
  // waiting for a writer should a FIFO have taken the file's place since.
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0) return fail(last_system_error());
  if (!S_ISREG(before.st_mode)) return not_regular(path, before.st_mode);
  auto opened = open_file(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!opened) return fail(opened.error());
  Source source;
  source.fd = std::move(*opened);
  struct stat st {};
  if (::fstat(source.fd.get(), &st) != 0) return fail(last_system_error());
  if (!S_ISREG(st.st_mode)) return not_regular(path, st.st_mode);
  // Of the flags F_SETFL changes, the open set only O_NONBLOCK: clearing them all clears it alone.
  if (::fcntl(source.fd.get(), F_SETFL, 0) != 0) return fail(last_system_error());
  source.size = static_cast<std::uint64_t>(st.st_size);
  source.device = static_cast<std::uint64_t>(st.st_dev);
  source.inode = static_cast<std::uint64_t>(st.st_ino);
  source.sparse = static_cast<std::uint64_t>(st.st_blocks) * 512 < source.size;
  return source;
}

} // namespace cvk::assets
