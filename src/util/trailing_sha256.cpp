#include "util/trailing_sha256.hpp"

#include "util/sha256.hpp"

#include <array>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace cvk {

namespace {

// The buffers between the two threads: enough to keep the hashing thread busy while the other one copies, small
// beside the payloads (1 MiB an input).
constexpr std::size_t k_buffer_bytes = 256 * 1024;
constexpr std::size_t k_buffers = 4;

} // namespace

struct TrailingSha256::State {
  explicit State(Sha256 sha) : digest(std::move(sha)) {}

  Sha256 digest;
  bool threaded = false;
  std::optional<Error> failure; // the first failure of the library

  // Buffers [head, head + handed) go to the hashing thread in that order; buffer (head + handed) % k_buffers is
  // the one being filled, when `filling` is set. `head` and `handed` change under `mutex`; a buffer belongs to the
  // thread that has it, filling or hashing.
  std::array<std::vector<char>, k_buffers> buffers;
  std::vector<char>* filling = nullptr;
  std::size_t head = 0;
  std::size_t handed = 0;
  bool stopping = false;
  std::mutex mutex;
  std::condition_variable changed;
  std::thread thread;

  void hash(const char* data, std::size_t size) {
    if (failure) return;
    if (auto status = digest.update(data, size); !status) failure = status.error();
  }

  // The hashing thread: buffer after buffer, in the order they were handed over.
  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return handed > 0 || stopping; });
      if (stopping) return;
      std::vector<char>& buffer = buffers[head];
      lock.unlock();
      // `failure` is only touched by this thread while it runs, and read by the other once it has waited for it.
      hash(buffer.data(), buffer.size());
      buffer.clear();
      lock.lock();
      head = (head + 1) % k_buffers;
      --handed;
      changed.notify_all();
    }
  }

  void hand_over() {
    std::lock_guard lock(mutex);
    filling = nullptr;
    ++handed;
    changed.notify_all();
  }
};

TrailingSha256::TrailingSha256(std::unique_ptr<State> state) : m_state(std::move(state)) {}

Result<std::unique_ptr<TrailingSha256>> TrailingSha256::start(std::uint64_t expected_size) {
  CVK_TRY_ASSIGN(Sha256 sha, Sha256::create());
  auto state = std::make_unique<State>(std::move(sha));
  if (expected_size >= k_threaded_from) {
    for (auto& buffer : state->buffers)
      buffer.reserve(k_buffer_bytes);
    try {
      state->thread = std::thread([s = state.get()] { s->run(); });
      state->threaded = true;
    } catch (const std::system_error& error) {
      return fail(std::string("cannot start a thread to hash the bytes sent: ") + error.what());
    }
  }
  return std::unique_ptr<TrailingSha256>(new TrailingSha256(std::move(state)));
}

TrailingSha256::~TrailingSha256() {
  State& s = *m_state;
  if (!s.threaded) return;
  {
    std::lock_guard lock(s.mutex);
    s.stopping = true;
  }
  s.changed.notify_all();
  s.thread.join();
}

void TrailingSha256::update(const char* data, std::size_t size) {
  State& s = *m_state;
  if (!s.threaded) {
    s.hash(data, size);
    return;
  }
  while (size > 0) {
    if (s.filling == nullptr) {
      std::unique_lock lock(s.mutex);
      s.changed.wait(lock, [&] { return s.handed < k_buffers; });
      s.filling = &s.buffers[(s.head + s.handed) % k_buffers];
    }
    const std::size_t n = std::min(size, k_buffer_bytes - s.filling->size());
    s.filling->insert(s.filling->end(), data, data + n);
    data += n;
    size -= n;
    if (s.filling->size() == k_buffer_bytes) s.hand_over();
  }
}

Result<std::string> TrailingSha256::finish_hex() {
  State& s = *m_state;
  if (s.threaded) {
    if (s.filling != nullptr) s.hand_over();
    std::unique_lock lock(s.mutex);
    s.changed.wait(lock, [&] { return s.handed == 0; });
  }
  if (s.failure) return std::unexpected(*s.failure);
  return s.digest.finish_hex();
}

} // namespace cvk
