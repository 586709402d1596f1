#include "util/buffer_ring.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace cvk {
namespace {

// Bytes go through a ring of two small buffers to two consumers, each of which sees every buffer in the order
// handed; the producer, far ahead of the buffers, waits for the slower one.
TEST(BufferRing, EveryConsumerTakesEveryBufferInOrder) {
  BufferRing ring(2, 8, 2);
  std::string sent;
  std::vector<std::string> seen(2);
  {
    std::vector<std::jthread> consumers;
    for (std::size_t c = 0; c < 2; ++c) {
      consumers.emplace_back([&ring, &seen, c] {
        while (auto bytes = ring.take(c)) {
          seen[c].append(bytes->data(), bytes->size());
          if (c == 1) std::this_thread::yield();
          ring.give_back(c);
        }
      });
    }
    for (int i = 0; i < 200; ++i) {
      auto buffer = ring.fill();
      ASSERT_TRUE(buffer);
      ASSERT_EQ(buffer->size(), 8u);
      const std::string piece = std::to_string(i * 7919).substr(0, static_cast<std::size_t>(i % 9));
      std::memcpy(buffer->data(), piece.data(), piece.size());
      ring.hand(piece.size());
      sent += piece;
    }
    ring.end();
  }
  EXPECT_EQ(seen[0], sent);
  EXPECT_EQ(seen[1], sent);
  EXPECT_FALSE(ring.stopped());
}

// A consumer that fails stops the ring: a producer waiting for room wakes with nothing to fill, and the other
// consumer takes nothing more.
TEST(BufferRing, StopWakesAWaitingProducerAndEveryConsumer) {
  BufferRing ring(1, 4, 2);
  ASSERT_TRUE(ring.fill());
  ring.hand(4);
  std::jthread failing([&ring] {
    ASSERT_TRUE(ring.take(0));
    ring.stop();
  });
  // The only buffer is not given back: this waits until the ring is stopped.
  EXPECT_FALSE(ring.fill());
  failing.join();
  EXPECT_FALSE(ring.take(1));
  EXPECT_TRUE(ring.stopped());
}

TEST(BufferRing, EndAfterTheLastBufferLetsConsumersFinish) {
  BufferRing ring(3, 4);
  for (int i = 0; i < 3; ++i) {
    auto buffer = ring.fill();
    ASSERT_TRUE(buffer);
    (*buffer)[0] = static_cast<char>('a' + i);
    ring.hand(1);
  }
  ring.end();
  std::string seen;
  while (auto bytes = ring.take(0)) {
    seen.append(bytes->data(), bytes->size());
    ring.give_back(0);
  }
  EXPECT_EQ(seen, "abc");
}

} // namespace
} // namespace cvk
