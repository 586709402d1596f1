#pragma once

#include "support/test_ca.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cvk::test {

// One request as it reached the server.
struct RecordedRequest {
  std::string method;
  std::string target;                                       // path and query, as sent
  std::vector<std::pair<std::string, std::string>> headers; // in order, names as sent
  std::string head;                                         // request line and header lines, raw
  std::string body;                                         // after de-chunking (up to the record limit)
  std::size_t body_size = 0;                                // the whole body's size
  bool chunked = false;

  std::string path() const;                        // target without the query
  std::string query() const;                       // what follows "?", or ""
  bool has_header(std::string_view name) const;    // case-insensitive
  std::string header(std::string_view name) const; // first value, "" when absent
};

// What the server answers.
struct Reply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool gzip = false;                  // send the body gzip-coded with "Content-Encoding: gzip"
  std::chrono::milliseconds delay{0}; // wait before answering (given up when the client hangs up)
  bool drop = false;                  // close the connection without answering
  bool drop_before_body = false;      // close right after the request head (fixed replies only)
  // Send only this many bytes of the (coded) body, then run `at_cut` (when set) and close the connection.
  std::size_t cut_body_at = std::string::npos;
  std::function<void()> at_cut;
};

// An HTTP/1.1 server on 127.0.0.1 with an ephemeral port, inside the test process. Routes match method and
// path (without query); anything unrouted gets 404. Every request is recorded; a connection whose TLS
// handshake fails records none.
class FakeBackend {
public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  FakeBackend();
  // An HTTPS server presenting `identity`; url() then begins with "https://".
  explicit FakeBackend(const TlsIdentity& identity);
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  std::string url() const; // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>"
  int port() const;

  void on(std::string method, std::string path, Handler handler);
  void on(std::string method, std::string path, Reply reply);

  std::vector<RecordedRequest> requests() const;
  void clear_requests();
  // Bodies above this size are counted, not kept (default 64 MiB).
  void set_record_limit(std::size_t bytes);

  struct State;

private:
  std::shared_ptr<State> m_state;
};

// A loopback port that nobody listens on, held (bound, not listening) by this process until it ends, so that no
// server takes it meanwhile.
int closed_port();

// gzip-code `data` (for tests that build replies by hand).
std::string gzip_compress(std::string_view data);

} // namespace cvk::test
