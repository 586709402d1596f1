#pragma once

// A released manifest of a large tree, larger than any reply but a manifest may be: each entry takes about 265
// bytes in the compact form, so 50,000 make about 13 MB, past the 10 MiB that other replies may hold.

#include "manifest/manifest.hpp"

#include "support/test_data.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace cvk::test {

inline constexpr std::size_t k_other_reply_limit = 10 * 1024 * 1024;

// `count` file entries f0 ... installed under /usr/share/large, each with the backend's download URL and the
// SHA-256 of its name, in a manifest of `version`.
inline manifest::ManifestInfo large_release(std::size_t count, std::uint32_t version) {
  manifest::ManifestInfo m;
  m.id = "01HZX3K5W6Y7Z8A9B0C1D2E3F4";
  m.ts = "1700000000.5";
  m.version = version;
  m.name = "large";
  m.signature = "c2ln";
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = "f" + std::to_string(i);
    m.files.push_back({name,
                       "/usr/share/large/" + name,
                       "https://cdn.example/releases/large/" + name + ".corvanezstd",
                       sha256_hex(name),
                       {},
                       {},
                       {}});
  }
  return m;
}

} // namespace cvk::test
