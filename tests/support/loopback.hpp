#pragma once

// Sockets on 127.0.0.1 for the test servers and raw clients.

#include "util/files.hpp"

namespace cvk::test {

// A TCP socket listening on 127.0.0.1 at a port the system chooses, with room for `backlog` connections, and
// that port; throws std::runtime_error when it cannot be made.
struct LoopbackListener {
  int fd;
  int port;
};
LoopbackListener listen_on_loopback(int backlog = 8);

// A TCP connection to 127.0.0.1:`port`; not open when the connection failed.
Fd connect_to_loopback(int port);

} // namespace cvk::test
