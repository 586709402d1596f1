#pragma once

#include "util/error.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace cvk::signing {

// Make this process not dumpable for the rest of its run: no core file is written, and no debugger of its
// user may attach or read its memory. A process that has held a secret key or a password may hold it still
// (in a freed buffer, in the command line), so the flag is never set back.
void keep_out_of_core_dumps();

// A byte buffer of fixed size for key material and passwords, wiped when it goes away. Making one that holds
// bytes keeps the process out of core dumps (`keep_out_of_core_dumps`).
class SecretBytes {
public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size);
  explicit SecretBytes(std::string_view text);
  SecretBytes(SecretBytes&& other) noexcept = default;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes();

  unsigned char* data() { return m_bytes.data(); }
  const unsigned char* data() const { return m_bytes.data(); }
  std::size_t size() const { return m_bytes.size(); }
  bool empty() const { return m_bytes.empty(); }
  std::string_view view() const { return {reinterpret_cast<const char*>(m_bytes.data()), m_bytes.size()}; }
  bool operator==(const SecretBytes& other) const;
  // Keep the first `size` bytes (at most size()), wiping the rest.
  void truncate(std::size_t size);

private:
  void wipe();
  std::vector<unsigned char> m_bytes;
};

// The whole file at `path` (a key file), read straight into a SecretBytes, with no copy left in a buffer on the
// way; the system error on failure, as `read_file` gives it.
Result<SecretBytes> read_secret_file(const std::filesystem::path& path);

} // namespace cvk::signing
