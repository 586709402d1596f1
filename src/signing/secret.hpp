/*
 * Keeps bytes in a vector sized at construction and lends them out as raw memory or as text.
 * Ownership can move but not be copied.
 */
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace cvk::signing {

// A byte buffer of fixed size for key material and passwords, wiped when it goes away.
class SecretBytes {
public:
  SecretBytes() = default;
  // The vector zero-fills its elements, so the buffer starts as `size` zero bytes.
  explicit SecretBytes(std::size_t size) : m_bytes(size) {}
  explicit SecretBytes(std::string_view text) : m_bytes(text.begin(), text.end()) {}
  SecretBytes(SecretBytes&& other) noexcept = default;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes();

  unsigned char* data() { return m_bytes.data(); }
  const unsigned char* data() const { return m_bytes.data(); }
  std::size_t size() const { return m_bytes.size(); }
  bool empty() const { return m_bytes.empty(); }
  // Borrows the buffer, so it must not outlive it; no terminating zero follows the bytes.
  std::string_view view() const { return {reinterpret_cast<const char*>(m_bytes.data()), m_bytes.size()}; }
  bool operator==(const SecretBytes& other) const;

private:
  void wipe();
  std::vector<unsigned char> m_bytes;
};

} // namespace cvk::signing
