#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cvk::devserver {

// Whether `host` (a name or an address, without brackets or port) stays on this machine: "localhost", a
// name below ".localhost", an address in 127.0.0.0/8, or ::1 (also as ::ffff:127.x.y.z).
bool is_loopback_host(std::string_view host);

// The host of an authority as a Host header gives it ("name", "name:port", "[v6]", "[v6]:port"): in lower
// case, without brackets, port or a trailing dot; none when it is malformed.
std::optional<std::string> host_of_authority(std::string_view authority);

// The host of an absolute http(s) URL ("https://user@name:8443/path"), as host_of_authority gives it; none
// when the URL has no host.
std::optional<std::string> host_of_url(std::string_view url);

} // namespace cvk::devserver
