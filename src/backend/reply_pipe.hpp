#pragma once

#include "backend/exchange.hpp"
#include "backend/session.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace cvk::backend {

// The hand-over between a transfer, which offers the pieces of a reply body as they arrive, and its reader, which
// pulls them, holding at most a fixed buffer of the body between the two. The transfer's side runs on the thread of
// the transfers, the reader's on a thread of its own.
class ReplyPipe final : public ReplySink, public ByteSource {
public:
  explicit ReplyPipe(const Session& session) : m_session(session) {}

  Take take(std::string_view piece) override;
  bool has_room() override;
  void restart() override;

  // The transfer is over, with its failure if it failed. `last`, the body of a reply that was not streamed, is read
  // before the end (or the failure).
  void finish(std::optional<Error> failure, std::string last = {});

  // Whether the transfer started over since the reader began; the reader then begins again.
  bool begin_again();

  // The reader is done: the transfer stops at its next piece.
  void stop();
  // Whether the reader was done before the transfer ended.
  bool stopped_early();

  // The next bytes of the body: 0 at its end, the transfer's failure once it failed, and "the download starts
  // over" from the moment the transfer started over until the reader begins again.
  Result<std::size_t> read(char* buffer, std::size_t size) override;

private:
  const Session& m_session;
  std::mutex m_mutex;
  std::condition_variable m_data;
  std::deque<std::string> m_pieces;
  std::size_t m_offset = 0;
  std::size_t m_buffered = 0;
  bool m_waiting_for_room = false;
  bool m_finished = false;
  bool m_stopped = false;
  bool m_stopped_early = false;
  unsigned m_generation = 0;
  unsigned m_reader_generation = 0;
  std::optional<Error> m_failure;
};

} // namespace cvk::backend
