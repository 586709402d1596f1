/*
 * Checks generated ULIDs for length, alphabet, time stamp and uniqueness over 50 draws.
 */
#include "util/random.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <string>

namespace cvk {
namespace {

TEST(NewUlid, FormatAndTime) {
  // Crockford's base 32, which leaves out I, L, O and U.
  const std::string alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string id = new_ulid();
    ASSERT_EQ(id.size(), 26u);
    EXPECT_EQ(id.find_first_not_of(alphabet), std::string::npos) << id;
    EXPECT_LE(id[0], '7'); // 128 bits in 130: the first character carries 3 bits
    // The first ten characters are the time in milliseconds, highest digit first. The clock was
    // read before the loop, so five seconds either way allow for a slow run.
    std::uint64_t millis = 0;
    for (int c = 0; c < 10; ++c)
      millis = millis * 32 + alphabet.find(id[static_cast<std::size_t>(c)]);
    EXPECT_LE(static_cast<std::int64_t>(millis) - now.count(), 5000);
    EXPECT_GE(static_cast<std::int64_t>(millis) - now.count(), -5000);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

} // namespace
} // namespace cvk
