#pragma once

#include "backend/proxy.hpp"
#include "backend/request.hpp"
#include "util/error.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace cvk::backend {

class MultipartStream;

// Initialise the HTTP library once for the process.
void ensure_curl_initialised();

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

// Takes the body of a successful (2xx) reply as it arrives, for a download that is not kept in memory. Called on
// the thread that runs the transfers.
class ReplySink {
public:
  enum class Take {
    taken, // the piece is taken whole
    full,  // not now: the transfer waits until `has_room`, then offers the same piece again
    stop,  // never: the transfer ends
  };
  virtual ~ReplySink() = default;
  virtual Take take(std::string_view piece) = 0;
  virtual bool has_room() = 0;
  // The transfer starts over from the first byte: what was taken so far does not count.
  virtual void restart() = 0;
};

// The reply to one exchange.
struct Hop {
  long status = 0;
  std::string body;
  bool too_big = false; // the body was cut at the reply limit
  std::optional<std::string> location;
  std::optional<std::chrono::seconds> retry_after; // a Retry-After of the reply, as a delay
};

// One request of an exchange: where, how, and what goes with it. Everything it points to outlives the exchange.
struct HopRequest {
  const TargetUrl* url = nullptr;
  const std::string* method = nullptr;
  const Headers* headers = nullptr;
  const Body* body = nullptr;
  MultipartStream* upload = nullptr; // the opened stream of a multipart body
  ReplySink* sink = nullptr;         // where a successful reply's body goes, instead of being collected
  const std::optional<ProxyConfig>* proxy = nullptr;
  const std::string* roots = nullptr; // PEM text of the trusted roots
  long stall_seconds = 0;             // how long the transfer may move less than 1 KiB; 0 for no limit
};

// One request on one curl handle, set up for the transfer loop to run and read back once curl reports it done.
// The handle is lent: the exchange sets its options and the loop runs it; the exchange must stay until the handle
// has left the loop.
class Exchange {
public:
  virtual ~Exchange() = default;

  // Set up `curl_handle` (a CURL*, freshly reset) for `request`; "<shown url>: <kind>: <detail>" when it cannot be.
  static Result<std::unique_ptr<Exchange>> set_up(void* curl_handle, const HopRequest& request);

  // The reply once curl reports the transfer done with `curl_code` (a CURLcode); "<shown url>: <kind>: <detail>"
  // on failure.
  virtual Result<Hop> finish(int curl_code) = 0;
  // Whether the failure `finish` returned may pass when the request is tried again: a refused or reset
  // connection, a stall or a time-out.
  virtual bool failure_may_pass() const = 0;
  // Whether the transfer waits for its sink to have room; `resume` lets it go on.
  virtual bool paused() const = 0;
  virtual void resume() = 0;
  // The bytes of payload moved so far: the files of a multipart body sent, or the reply body given to the sink.
  virtual std::uint64_t payload_bytes() const = 0;
};

} // namespace cvk::backend
