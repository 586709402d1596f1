#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cvk::test {

// An HTTP proxy on 127.0.0.1 that records each CONNECT request head, answers with `status` and, on 200,
// relays bytes both ways to 127.0.0.1 at the port of the CONNECT target (whatever its host name).
class ConnectProxy {
public:
  explicit ConnectProxy(int status = 200);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int port() const { return m_port; }
  // "127.0.0.1:<port>", the proxy address to put in a proxy variable.
  std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }
  std::vector<std::string> heads() const;

private:
  void run();
  void serve(int client);

  int m_status;
  int m_listen = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
  mutable std::mutex m_mutex;
  std::vector<std::string> m_heads;
};

} // namespace cvk::test
