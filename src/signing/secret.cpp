#include "signing/secret.hpp"

#include "util/files.hpp"

#include <sodium.h>

#include <algorithm>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>

namespace cvk::signing {

void keep_out_of_core_dumps() {
  // Cannot fail for these arguments; a child started later is dumpable again (execve resets the flag).
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

SecretBytes::SecretBytes(std::size_t size) : m_bytes(size) {
  if (size > 0) keep_out_of_core_dumps();
}

SecretBytes::SecretBytes(std::string_view text) : m_bytes(text.begin(), text.end()) {
  if (!text.empty()) keep_out_of_core_dumps();
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    m_bytes = std::move(other.m_bytes);
    other.m_bytes.clear();
  }
  return *this;
}

SecretBytes::~SecretBytes() { wipe(); }

void SecretBytes::wipe() {
  if (!m_bytes.empty()) sodium_memzero(m_bytes.data(), m_bytes.size());
}

bool SecretBytes::operator==(const SecretBytes& other) const {
  return size() == other.size() && (empty() || sodium_memcmp(data(), other.data(), size()) == 0);
}

void SecretBytes::truncate(std::size_t size) {
  if (size >= m_bytes.size()) return;
  sodium_memzero(m_bytes.data() + size, m_bytes.size() - size);
  m_bytes.resize(size); // never reallocates when it shrinks
}

Result<SecretBytes> read_secret_file(const std::filesystem::path& path) {
  CVK_TRY_ASSIGN(Fd fd, open_file(path, O_RDONLY));
  struct stat info {};
  const std::size_t expected =
      ::fstat(fd.get(), &info) == 0 && info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : 0;
  // One byte more than the file holds, so that its end is seen without growing; a file that grows meanwhile
  // moves to a larger buffer, the old one wiped.
  SecretBytes bytes(expected + 1);
  std::size_t length = 0;
  for (;;) {
    if (length == bytes.size()) {
      SecretBytes larger(2 * bytes.size());
      std::copy_n(bytes.data(), length, larger.data());
      bytes = std::move(larger);
    }
    auto n = read_some(fd.get(), reinterpret_cast<char*>(bytes.data()) + length, bytes.size() - length);
    if (!n) return fail(about_file(std::move(n).error(), path));
    if (*n == 0) break;
    length += *n;
  }
  bytes.truncate(length);
  return bytes;
}

} // namespace cvk::signing
