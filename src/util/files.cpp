#include "util/files.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cvk {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = std::exchange(other.m_fd, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (m_fd >= 0) ::close(m_fd);
}

Status Fd::close() {
  int fd = std::exchange(m_fd, -1);
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return fail(last_system_error());
  return {};
}

Result<Fd> open_file(const std::filesystem::path& path, int flags, int mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(last_system_error());
  return Fd(fd);
}

Result<std::size_t> read_some(int fd, char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(last_system_error());
  }
}

Result<std::string> read_file(const std::filesystem::path& path) {
  CVK_TRY_ASSIGN(Fd fd, open_file(path, O_RDONLY));
  std::string data;
  char buffer[65536];
  for (;;) {
    CVK_TRY_ASSIGN(std::size_t n, read_some(fd.get(), buffer, sizeof buffer));
    if (n == 0) break;
    data.append(buffer, n);
  }
  return data;
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_system_error());
    }
    if (n == 0) return fail("writer will not accept any more data");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

namespace {

mode_t current_umask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

} // namespace

Status write_file_atomic(const std::filesystem::path& target, std::string_view text, WriteMode mode,
                         FileAccess access) {
  std::filesystem::path dir = target.parent_path();
  std::string pattern = (dir.empty() ? std::string(".") : dir.string()) + "/." +
                        target.filename().string() + ".tmp-XXXXXX";
  int raw = ::mkstemp(pattern.data());
  if (raw < 0) return fail(last_system_error());
  Fd fd(raw);
  std::string temp = pattern;
  auto discard = [&](Error e) {
    ::unlink(temp.c_str());
    return fail(std::move(e));
  };
  // mkstemp creates the file 0600; give a shared file the mode a plain create would.
  if (access == FileAccess::shared && ::fchmod(fd.get(), 0666 & ~current_umask()) != 0)
    return discard(last_system_error());
  if (auto w = write_all(fd.get(), text); !w) return discard(w.error());
  if (::fsync(fd.get()) != 0) return discard(last_system_error());
  if (auto c = fd.close(); !c) return discard(c.error());
  if (mode == WriteMode::exclusive) {
    if (::link(temp.c_str(), target.c_str()) != 0) return discard(last_system_error());
    ::unlink(temp.c_str());
  } else if (::rename(temp.c_str(), target.c_str()) != 0) {
    return discard(last_system_error());
  }
  return {};
}

void print_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void print_text(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

} // namespace cvk
