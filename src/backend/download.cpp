#include "backend/download.hpp"

#include "backend/client.hpp"
#include "backend/transfers.hpp"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace cvk::backend {

namespace {

// At most this much of a download waits between the transfer and its reader: memory stays fixed however large
// the payload.
constexpr std::size_t k_buffered_bytes = 1024 * 1024;

// The hand-over between a transfer, which offers pieces as they arrive, and its reader, which pulls them. The
// transfer's side runs on the thread of the transfers, the reader's on a thread of its own.
class Pipe final : public ReplySink, public ByteSource {
public:
  explicit Pipe(const Session& session) : m_session(session) {}

  Take take(std::string_view piece) override {
    std::lock_guard lock(m_mutex);
    if (m_stopped) return Take::stop;
    if (m_buffered >= k_buffered_bytes) {
      m_waiting_for_room = true;
      return Take::full;
    }
    m_pieces.emplace_back(piece);
    m_buffered += piece.size();
    m_data.notify_one();
    return Take::taken;
  }

  bool has_room() override {
    std::lock_guard lock(m_mutex);
    return m_stopped || m_buffered < k_buffered_bytes;
  }

  void restart() override {
    std::lock_guard lock(m_mutex);
    m_pieces.clear();
    m_offset = 0;
    m_buffered = 0;
    ++m_generation;
    m_data.notify_one();
  }

  // The transfer is over, with its failure if it failed.
  void finish(std::optional<Error> failure) {
    std::lock_guard lock(m_mutex);
    m_finished = true;
    m_failure = std::move(failure);
    m_data.notify_one();
  }

  // Whether the download started over since the reader began; the reader then begins again.
  bool begin_again() {
    std::lock_guard lock(m_mutex);
    if (m_reader_generation == m_generation) return false;
    m_reader_generation = m_generation;
    return true;
  }

  // The reader is done: the transfer stops at its next piece.
  void stop() {
    {
      std::lock_guard lock(m_mutex);
      m_stopped = true;
      m_pieces.clear();
      m_buffered = 0;
    }
    wake_transfers(m_session);
  }

  Result<std::size_t> read(char* buffer, std::size_t size) override {
    bool wake = false;
    std::size_t n = 0;
    {
      std::unique_lock lock(m_mutex);
      m_data.wait(lock, [&] { return !m_pieces.empty() || m_finished || m_reader_generation != m_generation; });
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
  unsigned m_generation = 0;
  unsigned m_reader_generation = 0;
  std::optional<Error> m_failure;
};

// One download and its reader.
struct Job {
  explicit Job(const Session& session) : pipe(session) {}
  Pipe pipe;
  std::size_t index = 0;
  std::mutex mutex;
  std::condition_variable ended;
  std::optional<Status> consumed; // what the reader returned, once it is done
};

// A few threads that run the readers of the downloads under way, one each.
class Readers {
public:
  Readers(std::size_t threads, const std::function<Status(std::size_t, ByteSource&)>& consume) : m_consume(consume) {
    for (std::size_t i = 0; i < threads; ++i)
      m_threads.emplace_back([this] { serve(); });
  }
  Readers(const Readers&) = delete;
  Readers& operator=(const Readers&) = delete;
  ~Readers() {
    {
      std::lock_guard lock(m_mutex);
      m_closing = true;
    }
    m_work.notify_all();
    m_threads.clear(); // joins
  }

  void post(Job& job) {
    {
      std::lock_guard lock(m_mutex);
      m_queue.push_back(&job);
    }
    m_work.notify_one();
  }

private:
  void serve() {
    for (;;) {
      Job* job = nullptr;
      {
        std::unique_lock lock(m_mutex);
        m_work.wait(lock, [&] { return !m_queue.empty() || m_closing; });
        if (m_queue.empty()) return;
        job = m_queue.front();
        m_queue.pop_front();
      }
      Status consumed = m_consume(job->index, job->pipe);
      // A reader that was reading when the download started over reads it again from its first byte.
      while (job->pipe.begin_again())
        consumed = m_consume(job->index, job->pipe);
      job->pipe.stop();
      std::lock_guard lock(job->mutex);
      job->consumed = std::move(consumed);
      job->ended.notify_one();
    }
  }

  const std::function<Status(std::size_t, ByteSource&)>& m_consume;
  std::mutex m_mutex;
  std::condition_variable m_work;
  std::deque<Job*> m_queue;
  bool m_closing = false;
  std::vector<std::jthread> m_threads;
};

} // namespace

Status download_all(const Session& session, const std::vector<std::string>& urls,
                    const std::function<Status(std::size_t, ByteSource&)>& consume,
                    const std::function<void(std::size_t, Status)>& finished, TransferEvents* events) {
  if (urls.empty()) return {};
  std::vector<std::unique_ptr<Job>> jobs(urls.size());
  Readers readers(std::min<std::size_t>(std::max(1u, session.transfers), urls.size()), consume);
  auto make = [&](std::size_t i) -> Result<Transfer> {
    jobs[i] = std::make_unique<Job>(session);
    jobs[i]->index = i;
    readers.post(*jobs[i]);
    Headers headers;
    // The project's token is for the backend: a download location elsewhere never sees it.
    if (session.token && same_origin_as_backend(session, urls[i])) {
      headers.emplace_back("Authorization", "Bearer " + *session.token);
    }
    return Transfer{urls[i], "GET", std::move(headers), NoBody{}, Retry::when_safe, {}, &jobs[i]->pipe};
  };
  auto done = [&](std::size_t i, Result<Response> result) -> Status {
    Job& job = *jobs[i];
    job.pipe.finish(result ? std::nullopt : std::optional<Error>(result.error()));
    Status consumed;
    {
      // The reader has at most the buffer left to read.
      std::unique_lock lock(job.mutex);
      job.ended.wait(lock, [&] { return job.consumed.has_value(); });
      consumed = std::move(*job.consumed);
    }
    jobs[i].reset();
    // A failed transfer reaches the reader as a failed read, so the reader's error already names it.
    if (!consumed) {
      finished(i, std::move(consumed));
    } else if (!result) {
      finished(i, fail(std::move(result).error()));
    } else {
      finished(i, {});
    }
    return {};
  };
  Status ran = run_transfers(session, urls.size(), make, done, AfterFailure::go_on, events);
  // Readers of downloads that never ended (the transfers could not be run) must not wait for more.
  for (auto& job : jobs) {
    if (job) job->pipe.finish(Error("the download was given up"));
  }
  return ran;
}

} // namespace cvk::backend
