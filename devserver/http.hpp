#pragma once

#include "util/error.hpp"
#include "util/files.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace cvk::devserver {

// One request as the endpoints see it, once its head has arrived.
struct Request {
  std::string method;
  std::string version; // "HTTP/1.1", "HTTP/1.0"
  std::string path;    // percent-decoded
  std::string query;   // as sent, without the "?"
  std::vector<std::pair<std::string, std::string>> headers;
  bool has_body = false;      // the head announces a body (a Content-Length above 0, or a Transfer-Encoding)
  std::string client_address; // the client's address in numeric form ("127.0.0.1", "::1")
  std::chrono::steady_clock::time_point arrived; // when its head had arrived

  // The value of the first header named `name` (compared without case), or empty.
  std::string_view header(std::string_view name) const;
};

// An answer: a status with a text body, or with a file sent from its descriptor.
struct Response {
  int status = 200;
  std::string content_type;
  std::string body;
  Fd file; // when open, sent in place of `body`
  std::uint64_t file_size = 0;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The answer to a refused request: `status` with `reason` as one line of text.
Response refusal(int status, std::string_view reason);
// A 200 answer with a JSON body.
Response json_reply(std::string json);

// Reads the body of one request piece by piece, then makes the answer.
class BodyReader {
public:
  virtual ~BodyReader() = default;
  // Take the next piece of the body; false once the request is refused (the rest of the body is then
  // read and thrown away, up to a limit, before finish() is asked for the answer).
  virtual bool feed(std::string_view data) = 0;
  // The answer, once the body has ended or been refused.
  virtual Response finish() = 0;
};

// A request put off: the server keeps it aside, without a thread and without reading on, and hands it to the
// handler again at `until`.
struct Hold {
  std::chrono::steady_clock::time_point until;
};

// What a handler makes of a request head: the answer at once, a reader for its body, or a later look.
using Reply = std::variant<Response, std::unique_ptr<BodyReader>, Hold>;
using Handler = std::function<Reply(const Request&)>;

struct HttpOptions {
  std::string host = "127.0.0.1";
  int port = 0;             // 0: a free port
  bool log_requests = true; // one line per answer on standard error
};

// What the server needs to speak TLS: its certificate chain and private key, both PEM.
struct TlsIdentity {
  std::string certificate_pem;
  std::string private_key_pem;
};

// An HTTP/1.1 server on a fixed pool of its own threads, each waiting on many connections at once (epoll),
// so that an idle client costs a descriptor and a little memory and holds up nobody else. Hardened against
// clients that hold connections open: the whole request head must arrive within a few seconds, its size
// and header count are bounded (431 beyond), and connections are limited in number, also per client
// address; when a limit is reached, the connection that has waited longest for a request head is closed to
// make room, so that idle connections never keep out a client with a request. Handlers run on the pool's
// threads and must not block for long: one that has to wait answers with a Hold.
class HttpServer {
public:
  // Listen on the host and port of `options`; an error naming the address when it cannot.
  static Result<std::unique_ptr<HttpServer>> listen(const HttpOptions& options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The port it listens on.
  int port() const { return m_port; }
  // Start answering every request with `handler` on the server's own threads, until destruction, over TLS
  // with `tls`; an error when the server cannot start (a TLS identity refused).
  Status serve(Handler handler, std::optional<TlsIdentity> tls = std::nullopt);

  struct State;

private:
  HttpServer(std::unique_ptr<State> state, Fd listener, int family, int port);
  std::unique_ptr<State> m_state;
  Fd m_listener; // until serve() hands it to the server
  int m_family = 0;
  int m_port = 0;
};

} // namespace cvk::devserver
