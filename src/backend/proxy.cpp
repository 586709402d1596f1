#include "backend/proxy.hpp"

#include "util/text.hpp"

#include <charconv>
#include <cstdlib>

namespace cvk::backend {

std::optional<ProxyConfig> parse_proxy(std::string_view text) {
  ProxyConfig proxy;
  std::uint16_t default_port = 80;
  if (auto sep = text.find("://"); sep != std::string_view::npos) {
    const std::string scheme = ascii_lower(text.substr(0, sep));
    if (scheme == "http") {
      proxy.kind = ProxyConfig::Kind::http;
    } else if (scheme == "socks4") {
      proxy.kind = ProxyConfig::Kind::socks4;
    } else if (scheme == "socks4a") {
      proxy.kind = ProxyConfig::Kind::socks4a;
    } else if (scheme == "socks" || scheme == "socks5") {
      proxy.kind = ProxyConfig::Kind::socks5;
    } else {
      return std::nullopt;
    }
    if (proxy.kind != ProxyConfig::Kind::http) default_port = 1080;
    text.remove_prefix(sep + 3);
  }
  if (auto at = text.rfind('@'); at != std::string_view::npos) {
    std::string_view credentials = text.substr(0, at);
    auto colon = credentials.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    proxy.user = std::string(credentials.substr(0, colon));
    proxy.password = std::string(credentials.substr(colon + 1));
    text.remove_prefix(at + 1);
  }
  // Addresses are commonly written with a closing slash ("http://proxy:3128/").
  if (text.ends_with('/')) text.remove_suffix(1);
  std::string_view port_text;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    proxy.host = std::string(text.substr(0, close + 1));
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port_text = rest.substr(1);
      if (port_text.empty()) return std::nullopt;
    }
  } else {
    auto colon = text.find(':');
    proxy.host = std::string(text.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = text.substr(colon + 1);
      if (port_text.empty()) return std::nullopt;
    }
  }
  if (proxy.host.empty() || proxy.host.find_first_of("/?#@ \t") != std::string::npos) return std::nullopt;
  proxy.port = default_port;
  if (!port_text.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || value > 65535) return std::nullopt;
    proxy.port = static_cast<std::uint16_t>(value);
  }
  return proxy;
}

std::optional<ProxyConfig> proxy_from_environment() {
  for (const char* name : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    if (auto proxy = parse_proxy(value)) return proxy;
  }
  return std::nullopt;
}

} // namespace cvk::backend
