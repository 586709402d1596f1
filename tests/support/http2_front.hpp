#pragma once

#include "support/test_ca.hpp"

#include <filesystem>
#include <string>
#include <sys/types.h>

namespace cvk::test {

// nginx on 127.0.0.1 in front of a plain-HTTP server of the test (a FakeBackend at `upstream_port`): it speaks
// HTTP/2 over TLS with `identity` (HTTP/1.1 to a client that offers only that), passes each request on as it
// comes and each reply back as it comes, and so sends header names in lower case, as HTTP/2 carries them. Its
// listening socket is bound by the test process and handed to nginx, so no other server can take the port in
// between. Each request reaches the server with two headers of nginx's: "X-Front-Protocol" (the client's protocol,
// "HTTP/2.0" or "HTTP/1.1") and "X-Front-Connection" (the number of the client's connection). Stopped on
// destruction.
class Http2Front {
public:
  // Start nginx; throws when it cannot be started or does not come up within 20 s.
  Http2Front(int upstream_port, const TlsIdentity& identity);
  ~Http2Front();
  Http2Front(const Http2Front&) = delete;
  Http2Front& operator=(const Http2Front&) = delete;

  // Whether nginx is installed here (scripts/setup.sh installs it).
  static bool available();

  std::string url() const; // "https://127.0.0.1:<port>"
  int port() const { return m_port; }

private:
  void stop();

  std::filesystem::path m_dir;
  pid_t m_pid = -1;
  int m_port = 0;
};

} // namespace cvk::test
