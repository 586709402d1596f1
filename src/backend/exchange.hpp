#pragma once

#include "backend/client.hpp"
#include "backend/proxy.hpp"
#include "util/error.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cvk::backend {

class MultipartStream;

using Headers = std::vector<std::pair<std::string, std::string>>;

// A request URL as the HTTP library normalised it.
struct TargetUrl {
  std::string text;   // what is requested, credentials included
  std::string shown;  // what messages show: the URL without user name and password
  std::string scheme; // lower case
  std::string host;   // IPv6 addresses in brackets
  std::string port;   // the port, the scheme's default when none is written
};

// Parse the absolute URL `text`, or resolve it against `base` when one is given; "Bad URL: <reason>" (which
// never quotes the URL) when it does not parse.
Result<TargetUrl> parse_url(const std::string& text, const TargetUrl* base = nullptr);

// What every exchange of one request shares, read from the environment once.
struct TransportSettings {
  std::string roots;       // PEM text of the trusted root certificates
  long stall_seconds = 60; // how long a transfer may move no byte; 0 for no limit
};

// Read CORVANE_CA_BUNDLE and CORVANE_STALL_SECONDS; an error naming the variable when one cannot be used.
Result<TransportSettings> transport_from_environment();

// The reply to one exchange.
struct Hop {
  long status = 0;
  std::string body;
  bool too_big = false; // the body was cut at the reply limit
  std::optional<std::string> location;
};

// One request of an exchange: where, how, and what goes with it.
struct HopRequest {
  const TargetUrl& url;
  const std::string& method;
  const Headers& headers;
  const Body& body;
  MultipartStream* upload = nullptr; // the opened stream of a multipart body
  // Where the body of a successful (2xx) reply goes as it arrives, instead of being collected; it returns
  // false to stop the transfer.
  const BodySink* sink = nullptr;
  const std::optional<ProxyConfig>& proxy;
  const TransportSettings& settings;
};

// Send one request on a new HTTP client and read its reply; "<shown url>: <kind>: <detail>" on failure.
Result<Hop> perform(const HopRequest& request);

} // namespace cvk::backend
