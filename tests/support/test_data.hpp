#pragma once

// Small data helpers shared by the tests: pseudo-random bytes, directory listings, digests.

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace cvk::test {

// `size` bytes of a fixed pseudo-random sequence: the same bytes on every run, hardly compressible.
inline std::string pseudo_random_bytes(std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t x = 12345;
  for (char& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return out;
}

// The names of the entries of `dir`, sorted: what a command left behind there.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The SHA-256 of `data` in lowercase hexadecimal.
inline std::string sha256_hex(std::string_view data) {
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char k_hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    out.push_back(k_hex[c >> 4]);
    out.push_back(k_hex[c & 0x0f]);
  }
  return out;
}

} // namespace cvk::test
