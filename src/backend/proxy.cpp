/*
 * Works out which proxy, if any, a request to a given host goes through.
 * `proxy_settings_from_environment` reads the variables once into a `ProxySettings`, keeping a
 * failed proxy parse as a stored error instead of reporting it at once. `for_host` then decides
 * for each host: a match in the exemption list gives no proxy, and otherwise the stored result
 * comes back, error included. An unusable proxy address therefore fails only the requests that
 * would have used it. Error messages show the address with its credentials cut out.
 */
#include "backend/proxy.hpp"

#include "util/text.hpp"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstdlib>

namespace cvk::backend {

namespace {

// In order of precedence: the first variable with a non-empty value decides, whatever the scheme
// of the request.
constexpr const char* k_proxy_variables[] = {"ALL_PROXY",   "all_proxy",  "HTTPS_PROXY",
                                             "https_proxy", "HTTP_PROXY", "http_proxy"};

// The value of the environment variable `name` when it is set and not empty.
const char* non_empty_variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// A host name or address in the form hosts are compared in: lower case, without IPv6 brackets and without a
// closing dot.
std::string comparable_host(std::string_view host) {
  // The brackets must go before `ip_address` sees the text, since `inet_pton` does not accept
  // them.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  while (host.ends_with('.'))
    host.remove_suffix(1);
  return ascii_lower(host);
}

// The binary form of an IPv4 or IPv6 address (family byte first), or nothing for a host name.
std::optional<std::string> ip_address(const std::string& text) {
  std::array<unsigned char, 16> bytes{};
  // Comparing bytes makes different spellings equal: "::1" and "0:0:0:0:0:0:0:1" give the same
  // result. An IPv4 address and its IPv6-mapped form stay different.
  if (::inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) return "4" + std::string(bytes.begin(), bytes.begin() + 4);
  if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1) return "6" + std::string(bytes.begin(), bytes.end());
  return std::nullopt;
}

// One entry of a NO_PROXY list without its port: "host:80" gives "host", "[::1]:80" gives "::1"; a bare IPv6
// address (more than one colon) is kept whole.
std::string_view entry_without_port(std::string_view entry) {
  if (entry.starts_with('[')) {
    const std::size_t close = entry.find(']');
    return close == std::string_view::npos ? entry.substr(1) : entry.substr(1, close - 1);
  }
  const std::size_t colon = entry.find(':');
  // Exactly one colon means a port follows.
  if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
    return entry.substr(0, colon);
  }
  return entry;
}

} // namespace

// Takes `text` apart from the left, dropping each piece once read: scheme, credentials, then host
// and port. Without a scheme, `kind` keeps its default and the port falls back to 80.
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
  // The last "@" ends the credentials and the first colon splits them, so a password may hold both
  // characters: "u:p@s:s@h:1" gives user "u", password "p@s:s" and host "h". Nothing is
  // percent-decoded here, and a user name without a colon is refused.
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
    // The host keeps its brackets: "[::1]:3128" gives "[::1]" and port 3128.
    proxy.host = std::string(text.substr(0, close + 1));
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port_text = rest.substr(1);
      if (port_text.empty()) return std::nullopt;
    }
  } else {
    // An IPv6 address without brackets is refused further down: "fe80::1" splits into host "fe80"
    // and port text ":1", which is no number.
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
    // The number must use up the whole port text, so "80/x" is refused, as is 65536.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || value > 65535) return std::nullopt;
    proxy.port = static_cast<std::uint16_t>(value);
  }
  return proxy;
}

std::string proxy_without_credentials(std::string_view text) {
  // The same split as parse_proxy: the credentials run from after the scheme to the last "@".
  std::size_t start = text.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(text);
  std::string out(text.substr(0, start));
  out += text.substr(at + 1);
  return out;
}

Result<std::optional<ProxyConfig>> proxy_from_environment() {
  for (const char* name : k_proxy_variables) {
    const char* value = non_empty_variable(name);
    if (value == nullptr) continue;
    if (auto proxy = parse_proxy(value)) return proxy;
    // A proxy that was asked for but cannot be used must not turn into a direct connection.
    const std::string shown = debug_quoted(lossy_utf8(proxy_without_credentials(value)));
    const std::string_view text(value);
    // The scheme is read again only to choose the more precise message; keep this list in step
    // with the one in `parse_proxy`.
    if (auto sep = text.find("://"); sep != std::string_view::npos) {
      const std::string scheme = ascii_lower(text.substr(0, sep));
      if (scheme != "http" && scheme != "socks4" && scheme != "socks4a" && scheme != "socks5" && scheme != "socks") {
        return fail(std::string(name) + " is " + shown + ": the proxy scheme " + debug_quoted(lossy_utf8(scheme)) +
                    " is not supported (use http, socks4, socks4a, socks5 or socks)");
      }
    }
    return fail(std::string(name) + " is " + shown +
                ": not a proxy address (expected [scheme://][user:password@]host[:port])");
  }
  return std::nullopt;
}

// "example.com", ".example.com" and "*.example.com" all match both "example.com" and
// "a.example.com", but not "badexample.com". A port in an entry is ignored, and host names are not
// resolved to compare them with addresses.
bool no_proxy_matches(std::string_view list, std::string_view host) {
  const std::string target = comparable_host(host);
  const std::optional<std::string> target_ip = ip_address(target);
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view entry = trim_ascii(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry == "*") return true;
    entry = entry_without_port(entry);
    // Only the star goes here; the next line takes the dot.
    if (entry.starts_with("*.")) entry.remove_prefix(1);
    if (entry.starts_with('.')) entry.remove_prefix(1);
    const std::string name = comparable_host(entry);
    // Blank entries, as from "a,,b", match nothing.
    if (name.empty()) continue;
    const std::optional<std::string> name_ip = ip_address(name);
    if (target_ip || name_ip) {
      // Addresses match only the same address, never as a suffix.
      if (target_ip && name_ip && *target_ip == *name_ip) return true;
      continue;
    }
    if (target == name ||
        (target.size() > name.size() && target.ends_with(name) && target[target.size() - name.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

Result<std::optional<ProxyConfig>> ProxySettings::for_host(std::string_view host) const {
  // The exemption is checked first, so an exempt host gets a direct connection even when `proxy`
  // holds an error.
  if (!no_proxy.empty() && no_proxy_matches(no_proxy, host)) return std::nullopt;
  return proxy;
}

ProxySettings proxy_settings_from_environment() {
  ProxySettings settings;
  settings.proxy = proxy_from_environment();
  const char* list = non_empty_variable("NO_PROXY");
  // An empty NO_PROXY counts as unset and lets the lower-case variable apply.
  if (list == nullptr) list = non_empty_variable("no_proxy");
  if (list != nullptr) settings.no_proxy = list;
  return settings;
}

} // namespace cvk::backend
