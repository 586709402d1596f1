#include "support/fake_backend.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace cvk::test {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

const char* reason(int status) {
  switch (status) {
  case 200: return "OK";
  case 201: return "Created";
  case 204: return "No Content";
  case 301: return "Moved Permanently";
  case 302: return "Found";
  case 303: return "See Other";
  case 307: return "Temporary Redirect";
  case 308: return "Permanent Redirect";
  case 400: return "Bad Request";
  case 401: return "Unauthorized";
  case 404: return "Not Found";
  case 500: return "Internal Server Error";
  default: return "Status";
  }
}

// Buffered reads from one connection.
class Conn {
public:
  explicit Conn(int fd) : m_fd(fd) {}
  bool fill() {
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
      if (n > 0) {
        m_buf.append(buf, static_cast<std::size_t>(n));
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
  }
  bool read_until(std::string_view delim, std::string& out) {
    for (;;) {
      auto pos = m_buf.find(delim);
      if (pos != std::string::npos) {
        out = m_buf.substr(0, pos + delim.size());
        m_buf.erase(0, pos + delim.size());
        return true;
      }
      if (!fill()) return false;
    }
  }
  // Hand `n` bytes to `sink`, which keeps what it wants.
  template <typename Sink> bool read_exact(std::size_t n, Sink&& sink) {
    while (n > 0) {
      if (m_buf.empty() && !fill()) return false;
      std::size_t take = std::min(n, m_buf.size());
      sink(std::string_view(m_buf).substr(0, take));
      m_buf.erase(0, take);
      n -= take;
    }
    return true;
  }
  int fd() const { return m_fd; }

private:
  int m_fd;
  std::string m_buf;
};

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

} // namespace

struct FakeBackend::State {
  int listen_fd = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  mutable std::mutex mutex;
  std::vector<std::thread> workers;
  std::vector<int> open_fds;
  struct Route {
    std::string method, path;
    Handler handler;
    bool drop_before_body = false;
  };
  std::vector<Route> routes;
  std::vector<RecordedRequest> recorded;
  std::size_t record_limit = 64u << 20;

  void serve(int fd);
};

void FakeBackend::State::serve(int fd) {
  Conn conn(fd);
  RecordedRequest req;
  std::string head;
  if (!conn.read_until("\r\n\r\n", head)) return;
  req.head = head;
  std::size_t line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  std::size_t sp1 = request_line.find(' ');
  std::size_t sp2 = request_line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return;
  req.method = request_line.substr(0, sp1);
  req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t pos = line_end + 2;
  while (pos < head.size() - 2) {
    std::size_t end = head.find("\r\n", pos);
    std::string line = head.substr(pos, end - pos);
    pos = end + 2;
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    req.headers.emplace_back(line.substr(0, colon), value);
  }

  Handler handler;
  bool drop_before_body = false;
  {
    std::lock_guard lock(mutex);
    for (const auto& r : routes)
      if (r.method == req.method && r.path == req.path()) {
        handler = r.handler;
        drop_before_body = r.drop_before_body;
      }
  }
  Reply reply;
  bool routed = static_cast<bool>(handler);

  auto keep = [&](std::string_view piece) {
    if (req.body.size() < record_limit) req.body.append(piece.substr(0, record_limit - req.body.size()));
    req.body_size += piece.size();
  };
  auto record = [&] {
    std::lock_guard lock(mutex);
    recorded.push_back(req);
  };

  if (drop_before_body) {
    record();
    return;
  }
  req.chunked = iequals(req.header("Transfer-Encoding"), "chunked");
  if (req.chunked) {
    for (;;) {
      std::string size_line;
      if (!conn.read_until("\r\n", size_line)) return record();
      std::size_t size = std::stoul(size_line, nullptr, 16);
      if (size == 0) {
        std::string trailer;
        while (conn.read_until("\r\n", trailer) && trailer != "\r\n") {
        }
        break;
      }
      if (!conn.read_exact(size, keep)) return record();
      std::string crlf;
      if (!conn.read_until("\r\n", crlf)) return record();
    }
  } else if (req.has_header("Content-Length")) {
    if (!conn.read_exact(std::stoull(req.header("Content-Length")), keep)) return record();
  }
  if (routed) reply = handler(req);
  else reply = Reply{404, "not found"};
  record();

  if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
  if (reply.drop) return;
  std::string body = reply.gzip ? gzip_compress(reply.body) : reply.body;
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  if (reply.gzip) out += "Content-Encoding: gzip\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  send_all(fd, out);
  if (req.method != "HEAD") send_all(fd, body);
}

std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

std::string RecordedRequest::query() const {
  auto q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

bool RecordedRequest::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return {};
}

FakeBackend::FakeBackend() : m_state(std::make_shared<State>()) {
  auto& s = *m_state;
  s.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s.listen_fd < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(s.listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s.listen_fd, 64) != 0)
    throw std::runtime_error("bind/listen failed");
  socklen_t len = sizeof addr;
  ::getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  s.port = ntohs(addr.sin_port);
  State* state = m_state.get();
  s.acceptor = std::thread([state] {
    for (;;) {
      int fd = ::accept4(state->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (state->stopping) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::lock_guard lock(state->mutex);
      state->open_fds.push_back(fd);
      state->workers.emplace_back([state, fd] {
        state->serve(fd);
        std::lock_guard inner(state->mutex);
        state->open_fds.erase(std::remove(state->open_fds.begin(), state->open_fds.end(), fd), state->open_fds.end());
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
      });
    }
  });
}

FakeBackend::~FakeBackend() {
  auto& s = *m_state;
  s.stopping = true;
  ::shutdown(s.listen_fd, SHUT_RDWR);
  ::close(s.listen_fd);
  if (s.acceptor.joinable()) s.acceptor.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(s.mutex);
    for (int fd : s.open_fds) ::shutdown(fd, SHUT_RDWR);
    workers.swap(s.workers);
  }
  for (auto& w : workers)
    if (w.joinable()) w.join();
}

std::string FakeBackend::url() const { return "http://127.0.0.1:" + std::to_string(m_state->port); }
int FakeBackend::port() const { return m_state->port; }

void FakeBackend::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(m_state->mutex);
  m_state->routes.push_back({std::move(method), std::move(path), std::move(handler), false});
}

void FakeBackend::on(std::string method, std::string path, Reply reply) {
  bool drop_before_body = reply.drop_before_body;
  std::lock_guard lock(m_state->mutex);
  m_state->routes.push_back(
      {std::move(method), std::move(path), [reply](const RecordedRequest&) { return reply; }, drop_before_body});
}

std::vector<RecordedRequest> FakeBackend::requests() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->recorded;
}

void FakeBackend::clear_requests() {
  std::lock_guard lock(m_state->mutex);
  m_state->recorded.clear();
}

void FakeBackend::set_record_limit(std::size_t bytes) {
  std::lock_guard lock(m_state->mutex);
  m_state->record_limit = bytes;
}

std::string gzip_compress(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

} // namespace cvk::test
