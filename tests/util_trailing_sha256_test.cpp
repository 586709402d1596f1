// A digest computed behind the thread that hands its bytes over: the same digest as computed at once, whatever
// the sizes of the pieces, on either side of the size from which it runs on a thread of its own.
#include "util/trailing_sha256.hpp"

#include "support/test_data.hpp"

#include <gtest/gtest.h>

namespace cvk {
namespace {

TEST(TrailingSha256, SameDigestForAnyPiecesOnEitherThread) {
  const std::uint64_t threaded = TrailingSha256::k_threaded_from;
  struct Case {
    std::size_t size;
    std::size_t piece; // handed over in pieces of this size (the last one shorter)
  };
  const Case cases[] = {
      {0, 1},                            // nothing at all
      {1000, 7},                         // hashed as it comes
      {threaded, 256 * 1024},            // whole buffers only
      {threaded + 1, 256 * 1024},        // one byte into a last buffer
      {threaded + 12345, 99991},         // pieces that straddle buffers
      {3 * threaded + 17, threaded + 5}, // pieces larger than all the buffers together
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes in pieces of " + std::to_string(c.piece));
    const std::string data = test::pseudo_random_bytes(c.size);
    auto digest = TrailingSha256::start(c.size);
    ASSERT_TRUE(digest);
    for (std::size_t at = 0; at < data.size(); at += c.piece)
      (*digest)->update(data.data() + at, std::min(c.piece, data.size() - at));
    auto hex = (*digest)->finish_hex();
    ASSERT_TRUE(hex);
    EXPECT_EQ(*hex, test::sha256_hex(data));
  }
}

TEST(TrailingSha256, DroppedUnfinishedWithBytesPending) {
  // A transfer abandoned half-way drops its digest with buffers still queued: the thread stops and nothing hangs.
  const std::string data = test::pseudo_random_bytes(TrailingSha256::k_threaded_from);
  for (int i = 0; i < 20; ++i) {
    auto digest = TrailingSha256::start(data.size());
    ASSERT_TRUE(digest);
    (*digest)->update(data.data(), data.size());
  }
}

} // namespace
} // namespace cvk
