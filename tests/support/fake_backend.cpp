/*
 * Serves scripted HTTP/1.1 replies on a loopback port, with or without TLS, and records what
 * clients sent. An acceptor thread gives each connection its own worker, which reads one request,
 * looks up its route, runs the handler, records the request and sends the reply with Connection:
 * close. Routes, records, workers and open sockets live in one State shared under its mutex. The
 * TLS context has to be set before the acceptor starts, and the destructor stops the acceptor
 * before it ends the workers.
 */
#include "support/fake_backend.hpp"
#include "support/loopback.hpp"
#include "util/handle.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace cvk::test {

namespace {

// Header names and the chunked token compare without regard to case; the casts are needed because
// tolower is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A status without a case gets the text "Status", so a handler can reply with other codes too.
const char* reason(int status) {
  switch (status) {
  case 200:
    return "OK";
  case 201:
    return "Created";
  case 204:
    return "No Content";
  case 301:
    return "Moved Permanently";
  case 302:
    return "Found";
  case 303:
    return "See Other";
  case 307:
    return "Temporary Redirect";
  case 308:
    return "Permanent Redirect";
  case 400:
    return "Bad Request";
  case 401:
    return "Unauthorized";
  case 404:
    return "Not Found";
  case 500:
    return "Internal Server Error";
  default:
    return "Status";
  }
}

using SslPtr = Handle<SSL, SSL_free>;
using SslCtxPtr = Handle<SSL_CTX, SSL_CTX_free>;

// A server context presenting `identity`.
SslCtxPtr make_tls_context(const TlsIdentity& identity) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) throw std::runtime_error("SSL_CTX_new failed");
  // The memory BIO reads the PEM text in place, so identity has to stay alive until the parse is
  // done.
  BIO* cert_bio = BIO_new_mem_buf(identity.certificate_pem.data(), static_cast<int>(identity.certificate_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  BIO_free(cert_bio);
  BIO* key_bio = BIO_new_mem_buf(identity.key_pem.data(), static_cast<int>(identity.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  BIO_free(key_bio);
  const bool ok = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(ctx.get(), cert) == 1 &&
                  SSL_CTX_use_PrivateKey(ctx.get(), key) == 1;
  // The context holds its own references after the two use calls, so these are released on success
  // and failure alike; both free functions accept null.
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) throw std::runtime_error("cannot load the TLS identity of the fake backend");
  return ctx;
}

// Buffered reads from one connection, and writes to it; through TLS when `ssl` is set.
class Conn {
public:
  Conn(int fd, SSL* ssl) : m_fd(fd), m_ssl(ssl) {}
  // Appends whatever one read delivers to m_buf; false means the peer closed or the read failed. A
  // plain recv interrupted by a signal is tried again.
  bool fill() {
    char buf[65536];
    for (;;) {
      if (m_ssl != nullptr) {
        int n = SSL_read(m_ssl, buf, sizeof buf);
        if (n <= 0) return false;
        m_buf.append(buf, static_cast<std::size_t>(n));
        return true;
      }
      ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
      if (n > 0) {
        m_buf.append(buf, static_cast<std::size_t>(n));
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
  }
  // The text handed out includes the delimiter, and bytes after it stay buffered for the next
  // read. With "5\r\nhello" buffered and "\r\n" as delimiter, out is "5\r\n" and "hello" remains.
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
    // Passes the bytes on in pieces as they arrive, so a large body is never gathered here. For
    // 100000 bytes with 65536 buffered, sink gets those first and the other 34464 from later
    // fills.
    while (n > 0) {
      if (m_buf.empty() && !fill()) return false;
      std::size_t take = std::min(n, m_buf.size());
      sink(std::string_view(m_buf).substr(0, take));
      m_buf.erase(0, take);
      n -= take;
    }
    return true;
  }
  // Repeats after partial writes. A failed write ends it silently, since a client that hangs up
  // early is an expected case in tests.
  void send_all(std::string_view data) {
    while (!data.empty()) {
      if (m_ssl != nullptr) {
        int n = SSL_write(m_ssl, data.data(), static_cast<int>(data.size()));
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      ssize_t n = ::send(m_fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Wait up to `delay`; false when the client hangs up (or sends anything) before.
  bool wait_for_client_to_stay(std::chrono::milliseconds delay) {
    // A fixed deadline keeps interrupted polls from lengthening the wait, as each round polls only
    // for the time left.
    const auto deadline = std::chrono::steady_clock::now() + delay;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return true;
      // POLLRDHUP also reports a client that has shut down only its sending side.
      pollfd watch{m_fd, POLLIN | POLLRDHUP, 0};
      const int ready = ::poll(&watch, 1, static_cast<int>(left.count()));
      if (ready > 0) return false;
      if (ready < 0 && errno != EINTR) return false;
    }
  }

private:
  int m_fd;
  SSL* m_ssl;
  std::string m_buf;
};

} // namespace

// Everything the threads share. Workers and the acceptor use it through a plain pointer, which
// holds because the destructor joins them all before it is released.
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
  // Empty for plain HTTP. It is set before start() and not changed later, so workers read it
  // without the mutex.
  SslCtxPtr tls;

  void start();
  void serve(int fd);
};

// Handles the single request of one connection. Each early return leaves the client without a
// reply; the worker that called this closes the socket.
void FakeBackend::State::serve(int fd) {
  SslPtr ssl;
  if (tls) {
    // A client that hangs up in the middle of a TLS write must not end the test process with SIGPIPE; the
    // signal stays pending on this thread, which ends soon after.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    ssl.reset(SSL_new(tls.get()));
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1) return;
  }
  Conn conn(fd, ssl.get());
  RecordedRequest req;
  std::string head;
  if (!conn.read_until("\r\n\r\n", head)) return;
  req.head = head;
  std::size_t line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  // In "GET /a?x=1 HTTP/1.1" the first space is at 3 and the last at 10, which leaves "/a?x=1" as
  // the target.
  std::size_t sp1 = request_line.find(' ');
  std::size_t sp2 = request_line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return;
  req.method = request_line.substr(0, sp1);
  req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t pos = line_end + 2;
  // The head ends in an empty line, so the loop stops before its last two bytes.
  while (pos < head.size() - 2) {
    std::size_t end = head.find("\r\n", pos);
    std::string line = head.substr(pos, end - pos);
    pos = end + 2;
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    // With nothing but spaces after the colon the search gives npos, and the value becomes empty.
    value.erase(0, value.find_first_not_of(' '));
    req.headers.emplace_back(line.substr(0, colon), value);
  }

  Handler handler;
  bool drop_before_body = false;
  {
    // The handler is copied out under the lock and called later without it, so a handler may
    // itself use the backend's methods. The loop runs to the end, so the route added last wins
    // when several match, and a test can replace a reply by calling on() again.
    std::lock_guard lock(mutex);
    for (const auto& r : routes)
      if (r.method == req.method && r.path == req.path()) {
        handler = r.handler;
        drop_before_body = r.drop_before_body;
      }
  }
  Reply reply;
  bool routed = static_cast<bool>(handler);

  // Stores the body up to the record limit but counts all of it: with a limit of 4, the pieces
  // "abc" and "def" leave the body "abcd" and a body_size of 6.
  auto keep = [&](std::string_view piece) {
    if (req.body.size() < record_limit) req.body.append(piece.substr(0, record_limit - req.body.size()));
    req.body_size += piece.size();
  };
  auto record = [&] {
    std::lock_guard lock(mutex);
    recorded.push_back(req);
  };

  if (drop_before_body) {
    // Recorded from the head alone, with the body unread, so the client loses the connection while
    // it may still be sending.
    record();
    return;
  }
  req.chunked = iequals(req.header("Transfer-Encoding"), "chunked");
  if (req.chunked) {
    for (;;) {
      std::string size_line;
      // A request broken off within its body is still recorded, with the part that came.
      if (!conn.read_until("\r\n", size_line)) return record();
      // Chunk sizes are hexadecimal, so "1a" means 26 bytes; parsing stops at the line end or at
      // an extension after the number.
      std::size_t size = std::stoul(size_line, nullptr, 16);
      if (size == 0) {
        std::string trailer;
        // Trailer lines are read and dropped up to the empty line that ends the message.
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
  if (routed)
    reply = handler(req);
  else
    reply = Reply{404, "not found"};
  // Recorded after the handler and before any reply byte, so a client that has its reply finds the
  // request in requests(), while the handler does not yet see its own.
  record();

  if (reply.delay.count() > 0 && !conn.wait_for_client_to_stay(reply.delay)) return;
  if (reply.drop) return;
  std::string body = reply.gzip ? gzip_compress(reply.body) : reply.body;
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
  for (const auto& [name, value] : reply.headers)
    out += name + ": " + value + "\r\n";
  if (reply.gzip) out += "Content-Encoding: gzip\r\n";
  // The length is that of the whole body, even when cut_body_at sends less or HEAD sends none. A
  // cut therefore looks to the client like a transfer that broke off.
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  conn.send_all(out);
  if (req.method != "HEAD") conn.send_all(std::string_view(body).substr(0, reply.cut_body_at));
  // Runs once the shortened body has been written and before the connection closes.
  if (reply.cut_body_at != std::string::npos && reply.at_cut) reply.at_cut();
  if (ssl) SSL_shutdown(ssl.get());
}

int closed_port() {
  // Bound once and kept bound for the rest of the process, never listening: a connection to it is refused, and no
  // other server (of this process or another) can take the port in the meantime, as it could one that was let go.
  static const int port = [] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    // The port stays zero, so the system picks a free one, which getsockname reads back.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot bind a loopback port");
    }
    return static_cast<int>(ntohs(addr.sin_port));
  }();
  return port;
}

// Without a "?" the search gives npos and the whole target is the path.
std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

std::string RecordedRequest::query() const {
  auto q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

bool RecordedRequest::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

// The first header of that name wins. An absent header and an empty one both give an empty string;
// has_header tells them apart.
std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return {};
}

FakeBackend::FakeBackend() : m_state(std::make_shared<State>()) { m_state->start(); }

FakeBackend::FakeBackend(const TlsIdentity& identity) : m_state(std::make_shared<State>()) {
  m_state->tls = make_tls_context(identity);
  m_state->start();
}

void FakeBackend::State::start() {
  auto& s = *this;
  const LoopbackListener listener = listen_on_loopback(64);
  s.listen_fd = listener.fd;
  s.port = listener.port;
  State* state = this;
  s.acceptor = std::thread([state] {
    for (;;) {
      int fd = ::accept4(state->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      // Checked after accept4 returns, because the destructor's shutdown is what wakes it; a
      // connection that slipped in is closed unserved.
      if (state->stopping) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd < 0) {
        // These two concern a single attempt, so accepting goes on; other errors end the acceptor.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      // Held until both the socket and its thread are stored. A quick worker waits for this lock
      // before it removes its socket, so it finds the entry there.
      std::lock_guard lock(state->mutex);
      state->open_fds.push_back(fd);
      state->workers.emplace_back([state, fd] {
        state->serve(fd);
        std::lock_guard inner(state->mutex);
        // The descriptor leaves the list before it is closed, both under the lock. Otherwise the
        // destructor could shut down an unrelated socket that had been given the same number.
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
  // Once the acceptor is joined no new worker can appear, so the list taken below is complete.
  if (s.acceptor.joinable()) s.acceptor.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(s.mutex);
    // Wakes workers blocked on their sockets; closing is left to each worker.
    for (int fd : s.open_fds)
      ::shutdown(fd, SHUT_RDWR);
    workers.swap(s.workers);
  }
  // Joined without the mutex, which each worker still needs to remove its socket.
  for (auto& w : workers)
    if (w.joinable()) w.join();
}

std::string FakeBackend::url() const {
  return (m_state->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(m_state->port);
}
int FakeBackend::port() const { return m_state->port; }

void FakeBackend::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(m_state->mutex);
  m_state->routes.push_back({std::move(method), std::move(path), std::move(handler), false});
}

void FakeBackend::on(std::string method, std::string path, Reply reply) {
  // Kept beside the handler because serve has to know it before reading the body, and the handler
  // runs only afterwards.
  bool drop_before_body = reply.drop_before_body;
  std::lock_guard lock(m_state->mutex);
  m_state->routes.push_back(
      {std::move(method), std::move(path), [reply](const RecordedRequest&) { return reply; }, drop_before_body});
}

// Returns a copy, so the caller can go through it while workers record more.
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
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  // Sized for the worst case up front, so that one deflate call with Z_FINISH completes the
  // stream; total_out then gives the real length.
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
