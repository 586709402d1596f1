/*
 * Computes a CRC-32 over a buffer in steps of sixteen bytes, with the last 0 to 15 bytes taken
 * singly. Both loops look up tables that are built at compile time, so nothing needs setting up
 * before the first call.
 */
#include "assets/crc32.hpp"

#include <array>

namespace cvk::assets {
namespace {

// Bit-reversed form of 0x04C11DB7, to match the right shifts below.
constexpr std::uint32_t k_polynomial = 0xEDB88320u;

// Sixteen tables for slice-by-16: table[k][b] is the CRC of byte b followed by k zero bytes.
using Tables = std::array<std::array<std::uint32_t, 256>, 16>;

constexpr Tables make_tables() {
  Tables t{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    std::uint32_t c = b;
    for (int i = 0; i < 8; ++i) c = (c & 1u) ? (c >> 1) ^ k_polynomial : c >> 1;
    t[0][b] = c;
  }
  for (std::size_t k = 1; k < 16; ++k) {
    // Feeds one more zero byte through the CRC of the table before, so t[0] must be complete
    // first.
    for (std::size_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFFu];
  }
  return t;
}

constexpr Tables k_tables = make_tables();

inline std::uint32_t load_le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

} // namespace

std::uint32_t crc32_update(std::uint32_t crc, const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  // Undoes the inversion of the previous result, so chained calls equal one call over the joined
  // data.
  std::uint32_t c = ~crc;
  const auto& t = k_tables;
  while (size >= 16) {
    std::uint32_t a = load_le32(p) ^ c;
    std::uint32_t b = load_le32(p + 4);
    std::uint32_t d = load_le32(p + 8);
    std::uint32_t e = load_le32(p + 12);
    // The first byte has 15 bytes after it in the block, hence t[15]; the last has none, hence
    // t[0].
    c = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^
        t[11][b & 0xFF] ^ t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24] ^
        t[7][d & 0xFF] ^ t[6][(d >> 8) & 0xFF] ^ t[5][(d >> 16) & 0xFF] ^ t[4][d >> 24] ^
        t[3][e & 0xFF] ^ t[2][(e >> 8) & 0xFF] ^ t[1][(e >> 16) & 0xFF] ^ t[0][e >> 24];
    p += 16;
    size -= 16;
  }
  while (size-- > 0) c = (c >> 8) ^ t[0][(c ^ *p++) & 0xFF];
  return ~c;
}

} // namespace cvk::assets
