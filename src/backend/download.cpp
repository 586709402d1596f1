#include "backend/download.hpp"

#include "backend/client.hpp"
#include "backend/reply_pipe.hpp"
#include "backend/transfers.hpp"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace cvk::backend {

namespace {

// One download and its reader.
struct Job {
  explicit Job(const Session& session) : pipe(session) {}
  ReplyPipe pipe;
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
