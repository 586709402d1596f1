/*
 * Checks crc32_update against known CRC-32 values, for whole inputs and for inputs split in two.
 */
#include "assets/crc32.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace cvk::assets {
namespace {

TEST(Crc32, KnownAnswersInAnyChunking) {
  const struct {
    std::string data;
    std::uint32_t crc;
  } cases[] = {
      {"", 0x00000000u},
      {"a", 0xE8B7BE43u},
      {"123456789", 0xCBF43926u},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
      {std::string(1000, '\0'), 0x060B1780u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crc32_update(0, c.data.data(), c.data.size()), c.crc) << c.data.size();
    // The first result goes back in as the start value: 123456789 cut at 7 is fed as 7 and 2
    // bytes. A cut equal to the length leaves an empty second part.
    for (std::size_t cut : {std::size_t{1}, std::size_t{7}, std::size_t{17}}) {
      if (cut > c.data.size()) continue;
      std::uint32_t crc = crc32_update(0, c.data.data(), cut);
      EXPECT_EQ(crc32_update(crc, c.data.data() + cut, c.data.size() - cut), c.crc) << "cut " << cut;
    }
  }
}

} // namespace
} // namespace cvk::assets
