/*
 * Relays TCP connections to a loopback port and holds each piece of data back for a fixed delay.
 * The acceptor thread opens an upstream socket for each client and starts a reader and a writer
 * for each of the two directions. The reader queues data with the time it is due, and the writer
 * sends it at that time. Sockets, directions and threads are kept until the destructor, which
 * wakes and joins the threads before closing the sockets.
 */
#include "support/latency_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace cvk::test {

namespace {

// Port 0 asks the kernel for a free port when the address is bound.
sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  return addr;
}

} // namespace

LatencyProxy::LatencyProxy(int target_port, std::chrono::milliseconds delay)
    : m_target_port(target_port), m_delay(delay) {
  m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(0);
  if (::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_listen, 64) != 0) {
    throw std::runtime_error("latency proxy: bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
  m_port = ntohs(addr.sin_port);
  m_acceptor = std::thread([this] { accept_loop(); });
}

LatencyProxy::~LatencyProxy() {
  m_stop = true;
  ::shutdown(m_listen, SHUT_RDWR);
  // Once the acceptor has ended, no relay can add to the lists, so they can be walked without the
  // mutex further down.
  m_acceptor.join();
  ::close(m_listen);
  {
    std::lock_guard lock(m_mutex);
    // Blocked reads return, waiting writers give up.
    for (int fd : m_sockets)
      ::shutdown(fd, SHUT_RDWR);
    for (auto& direction : m_directions) {
      // Taking the lock before notifying ensures that a writer which has just found `m_stop` unset
      // is already waiting and doesn't miss the wake-up.
      std::lock_guard wait_lock(direction->mutex);
      direction->ready.notify_all();
    }
  }
  for (auto& thread : m_threads)
    thread.join();
  // Closed only after the joins, so no thread can use a descriptor number that has been reused.
  for (int fd : m_sockets)
    ::close(fd);
}

void LatencyProxy::accept_loop() {
  while (!m_stop) {
    int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    relay(client);
  }
}

void LatencyProxy::relay(int client) {
  int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(m_target_port);
  std::lock_guard lock(m_mutex);
  // Registered before connecting, so the destructor closes both sockets even when the target
  // refuses.
  m_sockets.push_back(client);
  m_sockets.push_back(upstream);
  if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::shutdown(client, SHUT_RDWR);
    return;
  }
  // Without TCP_NODELAY, small writes could be held back for acknowledgements and add to the
  // configured delay.
  const int one = 1;
  for (int fd : {client, upstream})
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  for (auto [from, to] : {std::pair{client, upstream}, std::pair{upstream, client}}) {
    auto direction = std::make_unique<Direction>();
    direction->from = from;
    direction->to = to;
    // The reference stays valid when the list grows, because each Direction is held by its own
    // unique_ptr.
    Direction& d = *direction;
    m_directions.push_back(std::move(direction));
    m_threads.emplace_back([this, &d] { read_side(d); });
    m_threads.emplace_back([this, &d] { write_side(d); });
  }
}

void LatencyProxy::read_side(Direction& direction) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(direction.from, buffer, sizeof buffer, 0);
    // The due time counts from arrival, so delays don't add up: with 50 ms, pieces arriving at 0
    // and 10 ms leave at 50 and 60 ms.
    const auto due = std::chrono::steady_clock::now() + m_delay;
    std::lock_guard lock(direction.mutex);
    direction.pieces.emplace_back(due, n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string());
    direction.ready.notify_one();
    if (n <= 0) return;
  }
}

void LatencyProxy::write_side(Direction& direction) {
  std::unique_lock lock(direction.mutex);
  for (;;) {
    direction.ready.wait(lock, [&] { return !direction.pieces.empty() || m_stop; });
    if (m_stop) return;
    const auto due = direction.pieces.front().first;
    // True only when the proxy is stopping; false means that the piece is due. Later pieces have
    // later times, so the front is the next one to send.
    if (direction.ready.wait_until(lock, due, [&] { return m_stop.load(); })) return;
    std::string piece = std::move(direction.pieces.front().second);
    direction.pieces.pop_front();
    if (piece.empty()) {
      // The other side finished sending: so does this one, after the same delay.
      ::shutdown(direction.to, SHUT_WR);
      return;
    }
    // Sending can block, and the reader must be able to queue further pieces meanwhile.
    lock.unlock();
    bool sent = true;
    for (std::size_t done = 0; sent && done < piece.size();) {
      const ssize_t n = ::send(direction.to, piece.data() + done, piece.size() - done, MSG_NOSIGNAL);
      sent = n > 0;
      if (sent) done += static_cast<std::size_t>(n);
    }
    lock.lock();
    // The receiver is gone, so the source is shut down too, which also wakes this direction's
    // reader.
    if (!sent) {
      ::shutdown(direction.from, SHUT_RDWR);
      return;
    }
  }
}

} // namespace cvk::test
