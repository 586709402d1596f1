#pragma once

#include "attempts.hpp"
#include "http.hpp"
#include "store.hpp"
#include "web.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace cvk::devserver {

struct ServerLimits {
  std::uint64_t max_upload = std::uint64_t{64} << 30; // one payload file
  std::size_t max_manifest = std::size_t{256} << 20;  // one manifest part, one body to sign (held in memory)
  std::size_t max_small_body = 64u << 10;             // enrollment and registration forms
};

// The endpoints of the backend service, answered from a Store, and the pages that show its releases.
class Endpoints {
public:
  // `tls`: the server speaks HTTPS (the pages' session cookie is then marked Secure).
  Endpoints(Store& store, std::string token, ServerLimits limits, bool tls)
      : m_store(store), m_token(token), m_limits(limits), m_web(store, std::move(token), tls) {}

  // The origin written into payload URLs ("http://127.0.0.1:PORT"); set before the server takes requests.
  // Its host is, beside the loopback names and addresses, the one a request's Host header may name.
  void set_base_url(std::string url);

  // Send a request to the handler of its method and path: its answer, the reader of its body, or, while
  // the token checks of its client's address are held back by failed attempts, a later look.
  Reply route(const Request& req);

private:
  Reply dispatch(const Request& req);
  // The 421 answer unless the request's Host names this server.
  std::optional<Response> refuse_host(const Request& req) const;
  Reply handle_upload_payload(const Request& req);
  Reply handle_download_payload(std::string_view id, std::string_view name);
  Reply handle_release(const Request& req);
  Reply handle_latest_manifest(const Request& req);
  Reply handle_signing_key();
  Reply handle_create_signing_key();
  Reply handle_sign();
  Reply handle_enrollment_token(const Request& req);
  Reply handle_register_device(const Request& req);

  // The 401 answer unless the request carries the bearer token.
  std::optional<Response> refuse_unauthorized(const Request& req) const;

  Store& m_store;
  std::string m_token;
  ServerLimits m_limits;
  std::string m_base_url;
  std::optional<std::string> m_public_host;
  FailedAttempts m_attempts;
  WebPages m_web;
};

} // namespace cvk::devserver
