#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace cvk {

// A fixed set of buffers that carry bytes from one thread to others, in order: the producer fills an empty
// buffer and hands it on; each consumer takes the full buffers in the order they were handed and gives each back
// when done with it; a buffer is empty again once every consumer has given it back. So the producer runs at most
// `buffers` buffers ahead of the slowest consumer, and memory stays at `buffers` times `buffer_size`.
//
// Either side may stop the ring (a failure): the producer's `fill` and every consumer's `take` then return
// nothing, and whoever stopped it keeps the reason. `end` is the producer's normal end: consumers take what was
// handed, then nothing.
class BufferRing {
public:
  BufferRing(std::size_t buffers, std::size_t buffer_size, std::size_t consumers = 1);
  BufferRing(const BufferRing&) = delete;
  BufferRing& operator=(const BufferRing&) = delete;

  // The producer's next empty buffer, of `buffer_size` bytes; waits while every buffer is full or being read.
  // Nothing once the ring is stopped.
  std::optional<std::span<char>> fill();
  // Hand the buffer from the last `fill` on, holding its first `size` bytes.
  void hand(std::size_t size);
  // No more buffers come.
  void end();

  // Consumer `consumer`'s next full buffer, in the order handed; waits for one. Nothing after the end, or once
  // the ring is stopped.
  std::optional<std::span<const char>> take(std::size_t consumer);
  // Consumer `consumer` is done with the buffer of its last `take`.
  void give_back(std::size_t consumer);

  // Stop both sides: nothing more is filled or taken.
  void stop();
  bool stopped() const;

private:
  std::size_t slowest() const;

  struct Slot {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
  };
  const std::size_t m_buffer_size;
  std::vector<Slot> m_slots;
  std::size_t m_handed = 0;            // buffers handed so far; slot (m_handed % size) is the next to fill
  std::vector<std::size_t> m_consumed; // buffers each consumer has given back so far
  bool m_ended = false;
  bool m_stopped = false;
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
};

} // namespace cvk
