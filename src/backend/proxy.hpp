#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cvk::backend {

// A proxy taken from the environment.
struct ProxyConfig {
  enum class Kind { http, socks4, socks4a, socks5 };
  Kind kind = Kind::http;
  std::string host; // as written, IPv6 addresses with their brackets
  std::uint16_t port = 80;
  std::optional<std::string> user;
  std::optional<std::string> password;
  bool operator==(const ProxyConfig&) const = default;
};

// Parse "[scheme://][user:password@]host[:port]"; nothing when the text is not such an address.
std::optional<ProxyConfig> parse_proxy(std::string_view text);

// The first of ALL_PROXY, all_proxy, HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy that is set and parses.
std::optional<ProxyConfig> proxy_from_environment();

} // namespace cvk::backend
