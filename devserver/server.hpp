#pragma once

#include "store.hpp"

#include <cstdint>
#include <string>

namespace httplib {
class Server;
}

namespace cvk::devserver {

struct ServerLimits {
  std::uint64_t max_upload = std::uint64_t{64} << 30; // one payload file
  std::size_t max_manifest = 10u << 20;               // one manifest part, one body to sign
  std::size_t max_small_body = 64u << 10;             // enrollment and registration forms
};

// The endpoints of the backend service, answered from a Store.
class Endpoints {
public:
  Endpoints(Store& store, std::string token, ServerLimits limits)
      : m_store(store), m_token(std::move(token)), m_limits(limits) {}

  // Register every route and the request guards on `server`.
  void install(httplib::Server& server);
  // The origin written into payload URLs ("http://127.0.0.1:PORT"); set before the server takes requests.
  void set_base_url(std::string url) { m_base_url = std::move(url); }

private:
  Store& m_store;
  std::string m_token;
  ServerLimits m_limits;
  std::string m_base_url;
};

// Print one line per answered request (method, path, status) on standard error.
void log_requests(httplib::Server& server);

} // namespace cvk::devserver
