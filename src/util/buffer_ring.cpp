/*
 * Passes buffers between threads using running totals instead of per-slot flags: a total modulo
 * the slot count picks the slot. One mutex guards the totals and the end and stop flags, and one
 * condition variable serves both sides. Callers use the returned spans after the lock is released,
 * so they rely on the totals to keep a slot from being refilled while it is read.
 */
#include "util/buffer_ring.hpp"

#include <algorithm>

namespace cvk {

BufferRing::BufferRing(std::size_t buffers, std::size_t buffer_size, std::size_t consumers)
    : m_buffer_size(buffer_size), m_slots(std::max<std::size_t>(buffers, 1)),
      m_consumed(std::max<std::size_t>(consumers, 1), 0) {
  for (Slot& slot : m_slots)
    slot.bytes = std::make_unique_for_overwrite<char[]>(buffer_size);
}

std::size_t BufferRing::slowest() const { return *std::min_element(m_consumed.begin(), m_consumed.end()); }

std::optional<std::span<char>> BufferRing::fill() {
  std::unique_lock lock(m_mutex);
  // With 4 slots, 6 handed and the slowest consumer at 2, the producer waits; that consumer's next
  // return lets it go on.
  m_changed.wait(lock, [&] { return m_stopped || m_handed - slowest() < m_slots.size(); });
  if (m_stopped) return std::nullopt;
  return std::span<char>(m_slots[m_handed % m_slots.size()].bytes.get(), m_buffer_size);
}

void BufferRing::hand(std::size_t size) {
  {
    std::lock_guard lock(m_mutex);
    m_slots[m_handed % m_slots.size()].size = std::min(size, m_buffer_size);
    ++m_handed;
  }
  m_changed.notify_all();
}

void BufferRing::end() {
  {
    std::lock_guard lock(m_mutex);
    m_ended = true;
  }
  m_changed.notify_all();
}

std::optional<std::span<const char>> BufferRing::take(std::size_t consumer) {
  std::unique_lock lock(m_mutex);
  const std::size_t next = m_consumed[consumer];
  m_changed.wait(lock, [&] { return m_stopped || next < m_handed || m_ended; });
  // After the end, buffers already handed are still delivered first.
  if (m_stopped || next == m_handed) return std::nullopt;
  const Slot& slot = m_slots[next % m_slots.size()];
  return std::span<const char>(slot.bytes.get(), slot.size);
}

void BufferRing::give_back(std::size_t consumer) {
  {
    std::lock_guard lock(m_mutex);
    ++m_consumed[consumer];
  }
  m_changed.notify_all();
}

void BufferRing::stop() {
  {
    std::lock_guard lock(m_mutex);
    m_stopped = true;
  }
  m_changed.notify_all();
}

bool BufferRing::stopped() const {
  std::lock_guard lock(m_mutex);
  return m_stopped;
}

} // namespace cvk
