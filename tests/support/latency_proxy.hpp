#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cvk::test {

// A TCP proxy on 127.0.0.1 that forwards every connection to 127.0.0.1:<target port> and delivers each piece of
// data `delay` after it arrived, in order, in both directions: a wide-area link with a round trip of twice the
// delay and the bandwidth of loopback.
class LatencyProxy {
public:
  LatencyProxy(int target_port, std::chrono::milliseconds delay);
  ~LatencyProxy();
  LatencyProxy(const LatencyProxy&) = delete;
  LatencyProxy& operator=(const LatencyProxy&) = delete;

  int port() const { return m_port; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

private:
  // One direction of one connection: pieces read from `from`, waiting to be written to `to`.
  struct Direction {
    int from = -1;
    int to = -1;
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> pieces; // empty text: the end
  };

  void accept_loop();
  void relay(int client);
  void read_side(Direction& direction);
  void write_side(Direction& direction);

  int m_target_port;
  std::chrono::milliseconds m_delay;
  int m_listen = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  std::mutex m_mutex;         // guards the three lists below
  std::vector<int> m_sockets; // every socket of a relayed connection, closed at the end
  std::vector<std::unique_ptr<Direction>> m_directions;
  std::vector<std::thread> m_threads;
  std::thread m_acceptor;
};

} // namespace cvk::test
