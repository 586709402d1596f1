/*
 * Runs the proxy on one background thread, which accepts a client, serves it to the end and closes
 * it before taking the next. The CONNECT head is stored under the mutex before any answer goes
 * out, so a test that has seen the answer finds it in heads(). A status other than 200 ends the
 * exchange there; otherwise bytes are relayed until one side closes or both stay quiet.
 */
#include "support/connect_proxy.hpp"
#include "support/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace cvk::test {

ConnectProxy::ConnectProxy(int status) : m_status(status) {
  const LoopbackListener listener = listen_on_loopback();
  m_listen = listener.fd;
  m_port = listener.port;
  // Started last, because run() reads m_listen at once.
  m_thread = std::thread([this] { run(); });
}

ConnectProxy::~ConnectProxy() {
  // The flag goes up before the shutdown, which wakes a blocked accept4; join then waits for a
  // client still being served.
  m_stop = true;
  ::shutdown(m_listen, SHUT_RDWR);
  ::close(m_listen);
  m_thread.join();
}

std::vector<std::string> ConnectProxy::heads() const {
  std::lock_guard lock(m_mutex);
  return m_heads;
}

void ConnectProxy::run() {
  while (!m_stop) {
    int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    serve(client);
    ::close(client);
  }
}

void ConnectProxy::serve(int client) {
  std::string head;
  char buffer[16384];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  {
    std::lock_guard lock(m_mutex);
    m_heads.push_back(head);
  }
  if (m_status != 200) {
    std::string reply = "HTTP/1.1 " + std::to_string(m_status) + " No\r\nContent-Length: 0\r\n\r\n";
    ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
    return;
  }
  // "CONNECT <host>:<port> HTTP/1.1"
  const std::string target = head.substr(8, head.find(' ', 8) - 8);
  // "CONNECT example.com:8443 HTTP/1.1" gives the target "example.com:8443" and the port 8443; the
  // host is not looked up.
  const int port = std::stoi(target.substr(target.rfind(':') + 1));
  int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(upstream);
    return;
  }
  const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
  ::send(client, ok.data(), ok.size(), MSG_NOSIGNAL);
  pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
  for (;;) {
    // Five seconds without traffic from either side end the relay, as a poll error does.
    if (::poll(fds, 2, 5000) <= 0) break;
    bool done = false;
    for (int i = 0; i < 2; ++i) {
      // Hang-ups and errors also go on to recv, whose result of zero or less ends the relay.
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        done = true;
        break;
      }
      ::send(fds[1 - i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL);
    }
    if (done) break;
  }
  ::close(upstream);
}

} // namespace cvk::test
