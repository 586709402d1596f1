#pragma once

#include "util/error.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace cvk {

// An owned file descriptor, closed on destruction.
class Fd {
public:
  Fd() = default;
  explicit Fd(int fd) : m_fd(fd) {}
  Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return m_fd; }
  explicit operator bool() const { return m_fd >= 0; }
  int release() { return std::exchange(m_fd, -1); }
  // Close now and report a failure of close(2).
  Status close();

private:
  int m_fd = -1;
};

// Open `path` with open(2) flags; the system error on failure.
Result<Fd> open_file(const std::filesystem::path& path, int flags, int mode = 0666);

// Read a whole file into memory; the system error on failure.
Result<std::string> read_file(const std::filesystem::path& path);

// Write all of `data` to `fd`, retrying short and interrupted writes; the system error on failure.
Status write_all(int fd, std::string_view data);

// Read up to `size` bytes, retrying interrupted reads; 0 at end of file; the system error on failure.
Result<std::size_t> read_some(int fd, char* buffer, std::size_t size);

enum class WriteMode {
  replace,   // an existing file at the target is replaced
  exclusive, // an existing entry at the target makes the write fail with EEXIST and is left untouched
};

enum class FileAccess {
  shared,     // the mode a plain create gives (0666 less the umask)
  owner_only, // 0600: the file holds a secret such as a private key
};

// Publish `text` as the whole content of `target`: write a temporary file in the same directory, flush it
// to disk and rename (or, for WriteMode::exclusive, link) it into place, so the target never holds a
// partial text. The system error on failure; the temporary file is removed.
Status write_file_atomic(const std::filesystem::path& target, std::string_view text,
                         WriteMode mode = WriteMode::replace, FileAccess access = FileAccess::shared);

// Write a line and a line feed to standard output and flush it.
void print_line(std::string_view line);
// Write text without a line feed to standard output and flush it.
void print_text(std::string_view text);

} // namespace cvk
