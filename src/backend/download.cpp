#include "backend/download.hpp"

#include "backend/client.hpp"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace cvk::backend {

namespace {

// At most this much of a download waits between the transfer and the reader: memory stays fixed however
// large the payload.
constexpr std::size_t k_buffered_bytes = 4 * 1024 * 1024;

// The hand-over between the transfer, which pushes pieces as they arrive, and the reader, which pulls them.
class Pipe final : public ByteSource {
public:
  // The transfer's side: wait for room, then queue the piece; false once the reader has stopped.
  bool push(std::string_view piece) {
    std::unique_lock lock(m_mutex);
    m_room.wait(lock, [&] { return m_buffered < k_buffered_bytes || m_stopped; });
    if (m_stopped) return false;
    m_pieces.emplace_back(piece);
    m_buffered += piece.size();
    m_data.notify_one();
    return true;
  }

  // The transfer is over, with its failure if it failed.
  void finish(std::optional<Error> failure) {
    std::lock_guard lock(m_mutex);
    m_finished = true;
    m_failure = std::move(failure);
    m_data.notify_one();
  }

  // The reader gives up: the transfer stops at its next piece.
  void stop() {
    std::lock_guard lock(m_mutex);
    m_stopped = true;
    m_room.notify_one();
  }

  Result<std::size_t> read(char* buffer, std::size_t size) override {
    std::unique_lock lock(m_mutex);
    m_data.wait(lock, [&] { return !m_pieces.empty() || m_finished; });
    if (m_pieces.empty()) {
      if (m_failure) return fail(*m_failure);
      return std::size_t{0};
    }
    std::string& front = m_pieces.front();
    const std::size_t n = std::min(size, front.size() - m_offset);
    std::memcpy(buffer, front.data() + m_offset, n);
    m_offset += n;
    m_buffered -= n;
    if (m_offset == front.size()) {
      m_pieces.pop_front();
      m_offset = 0;
    }
    m_room.notify_one();
    return n;
  }

private:
  std::mutex m_mutex;
  std::condition_variable m_data;
  std::condition_variable m_room;
  std::deque<std::string> m_pieces;
  std::size_t m_offset = 0;
  std::size_t m_buffered = 0;
  bool m_finished = false;
  bool m_stopped = false;
  std::optional<Error> m_failure;
};

} // namespace

Status download(std::string_view url, const std::optional<std::string>& token,
                const std::function<Status(ByteSource&)>& consume) {
  std::vector<std::pair<std::string, std::string>> headers;
  // The project's token is for the backend: a download location elsewhere never sees it.
  if (token && same_origin_as_backend(url)) headers.emplace_back("Authorization", "Bearer " + *token);

  Pipe pipe;
  std::optional<Error> transfer_failure;
  std::jthread transfer([&] {
    auto reply = get_streaming(url, headers, [&](std::string_view piece) { return pipe.push(piece); });
    if (!reply) transfer_failure = reply.error();
    pipe.finish(transfer_failure);
  });
  Status consumed = consume(pipe);
  pipe.stop();
  transfer.join();
  // A failed transfer reaches the reader as a failed read, so the reader's error already names it.
  if (!consumed) return consumed;
  if (transfer_failure) return fail(*transfer_failure);
  return {};
}

} // namespace cvk::backend
