#pragma once

#include "util/error.hpp"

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

// Parse "[scheme://][user:password@]host[:port]" with the scheme http, socks4, socks4a, socks5 or socks;
// nothing when the text is not such an address.
std::optional<ProxyConfig> parse_proxy(std::string_view text);

// A proxy address as shown in messages: without its user name and password.
std::string proxy_without_credentials(std::string_view text);

// The first of ALL_PROXY, all_proxy, HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy that is set and not
// empty, or nothing; an error naming the variable when its value is not a proxy address cvk supports.
Result<std::optional<ProxyConfig>> proxy_from_environment();

// Whether the NO_PROXY-style `list` (comma-separated host names, domain suffixes with or without a leading
// dot, IP addresses, or "*"; ports ignored) names `host`.
bool no_proxy_matches(std::string_view list, std::string_view host);

// The proxy settings of the environment, read once: the proxy of the first proxy variable that is set (or why it
// cannot be used) and the NO_PROXY list.
struct ProxySettings {
  Result<std::optional<ProxyConfig>> proxy = std::optional<ProxyConfig>();
  std::string no_proxy; // NO_PROXY, or no_proxy when that is unset or empty; empty for none

  // The proxy for a request to `host`: nothing when `no_proxy` names the host, else `proxy`.
  Result<std::optional<ProxyConfig>> for_host(std::string_view host) const;
};

// Read the proxy variables and NO_PROXY (or no_proxy) as proxy_from_environment does.
ProxySettings proxy_settings_from_environment();

} // namespace cvk::backend
