/*
 * Hands a reply body from the thread of the transfers to a reader thread through a queue of
 * pieces, with the shared state behind one mutex. take and finish fill the queue and read drains
 * it; after take has refused a piece for lack of room, the read that brings the buffer under the
 * limit wakes the transfers. A restart raises a generation number, and read fails until the reader
 * catches up through begin_again.
 */
#include "backend/reply_pipe.hpp"

#include "backend/transfers.hpp"

#include <algorithm>
#include <cstring>

namespace cvk::backend {

namespace {

// At most this much of a body waits between the transfer and its reader: memory stays fixed however large the
// body.
constexpr std::size_t k_buffered_bytes = 1024 * 1024;

} // namespace

ReplySink::Take ReplyPipe::take(std::string_view piece) {
  std::lock_guard lock(m_mutex);
  if (m_stopped) return Take::stop;
  // The limit is tested before the piece is added, so the buffer can pass it by one piece: at
  // 1,048,575 bytes, a piece of 16,384 still goes in.
  if (m_buffered >= k_buffered_bytes) {
    m_waiting_for_room = true;
    return Take::full;
  }
  m_pieces.emplace_back(piece);
  m_buffered += piece.size();
  m_data.notify_one();
  return Take::taken;
}

bool ReplyPipe::has_room() {
  std::lock_guard lock(m_mutex);
  return m_stopped || m_buffered < k_buffered_bytes;
}

void ReplyPipe::restart() {
  std::lock_guard lock(m_mutex);
  m_pieces.clear();
  m_offset = 0;
  m_buffered = 0;
  ++m_generation;
  m_data.notify_one();
}

void ReplyPipe::finish(std::optional<Error> failure, std::string last) {
  std::lock_guard lock(m_mutex);
  if (!m_stopped && !last.empty()) {
    m_buffered += last.size();
    m_pieces.push_back(std::move(last));
  }
  m_finished = true;
  m_failure = std::move(failure);
  m_data.notify_one();
}

bool ReplyPipe::begin_again() {
  std::lock_guard lock(m_mutex);
  if (m_reader_generation == m_generation) return false;
  m_reader_generation = m_generation;
  return true;
}

void ReplyPipe::stop() {
  {
    std::lock_guard lock(m_mutex);
    m_stopped = true;
    m_stopped_early = !m_finished;
    m_pieces.clear();
    m_buffered = 0;
  }
  // A paused transfer offers no pieces, so it is woken to find that has_room is now true and to be
  // stopped at its next piece.
  wake_transfers(m_session);
}

bool ReplyPipe::stopped_early() {
  std::lock_guard lock(m_mutex);
  return m_stopped_early;
}

Result<std::size_t> ReplyPipe::read(char* buffer, std::size_t size) {
  bool wake = false;
  std::size_t n = 0;
  {
    std::unique_lock lock(m_mutex);
    m_data.wait(lock, [&] { return !m_pieces.empty() || m_finished || m_reader_generation != m_generation; });
    // Tested before the queue, so that bytes of the new attempt are never joined to those of the
    // old one.
    if (m_reader_generation != m_generation) return fail("the download starts over");
    if (m_pieces.empty()) {
      if (m_failure) return fail(*m_failure);
      return std::size_t{0};
    }
    while (n < size && !m_pieces.empty()) {
      std::string& front = m_pieces.front();
      const std::size_t part = std::min(size - n, front.size() - m_offset);
      std::memcpy(buffer + n, front.data() + m_offset, part);
      n += part;
      m_offset += part;
      if (m_offset == front.size()) {
        m_pieces.pop_front();
        m_offset = 0;
      }
    }
    m_buffered -= n;
    if (m_waiting_for_room && m_buffered < k_buffered_bytes) {
      m_waiting_for_room = false;
      wake = true;
    }
  }
  if (wake) wake_transfers(m_session);
  return n;
}

} // namespace cvk::backend
