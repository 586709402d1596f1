#pragma once

#include "backend/proxy.hpp"
#include "util/error.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvk::backend {

// The open connections of a session, which its requests reuse.
class Connections;

// The origin requests go to when CORVANE_BACKEND does not name another.
inline constexpr std::string_view k_default_base_url = "https://api.corvane.io";
inline constexpr long k_default_stall_seconds = 60;
inline constexpr unsigned k_default_transfers = 8;

// A transfer about to be tried again.
struct RetryNotice {
  std::string method;
  std::string url;   // without user name and password
  std::string label; // what is transferred (a payload's path, quoted), or empty
  unsigned attempt;  // the attempt about to be made: 2 for the first retry
  unsigned attempts; // how many attempts the session allows
  std::chrono::seconds delay;
  std::string reason; // what failed: "status code 503", "Connection Failed: ..."
};

// What a command chooses for its transfers.
struct Tuning {
  unsigned retries = 0;                     // how often a transfer that failed in a way that may pass is tried again
  unsigned transfers = k_default_transfers; // how many transfers run at once
};

// The base URL of a session, without a closing "/", or the error that fails each of its requests. A value of
// CORVANE_BACKEND is checked as text when it is read, and by libcurl's URL parser when it is first used, as a
// request is about to be made (so that a command that sends nothing does not load the library); copies share
// that check. A URL given as a string is used as it is.
class BaseUrl {
public:
  BaseUrl(std::string url);
  BaseUrl(Result<std::string> url);

  // CORVANE_BACKEND when set, else the default origin (base_url_from_environment).
  static BaseUrl from_environment();

  explicit operator bool() const { return has_value(); }
  bool has_value() const { return checked().has_value(); }
  const std::string& operator*() const { return *checked(); }
  const std::string* operator->() const { return &*checked(); }
  const Error& error() const { return checked().error(); }

private:
  struct State;
  const Result<std::string>& checked() const;
  std::shared_ptr<State> m_state;
};

// Everything the requests of one command share, read once when the command starts: where the backend is and how
// it is reached (proxy, trusted roots, stall limit), the project's token and tags, and the command's tuning. A
// setting of the environment that cannot be used is kept as its error, which fails every request (so a command that
// sends nothing is not stopped by it). The connections of its requests stay open for the next ones. A session and
// its copies are used by one thread at a time.
struct Session {
  BaseUrl base_url = std::string(k_default_base_url);
  std::optional<std::string> token;
  std::vector<std::string> tags;
  ProxySettings proxy;
  Result<std::shared_ptr<const std::string>> roots = built_in_roots(); // PEM text of the trusted roots
  Result<long> stall_seconds = k_default_stall_seconds; // how long a transfer may move less than 1 KiB; 0: no limit
  unsigned retries = 0;
  unsigned transfers = k_default_transfers;
  std::shared_ptr<Connections> connections = new_connections();
  // Where notices of requests tried again go, unless the transfers were started with events of their own.
  std::function<void(const RetryNotice&)> retry_notices;

  // A session for the command's `token` and `tags` with the settings of the environment: CORVANE_BACKEND, the
  // proxy variables and NO_PROXY, CORVANE_CA_BUNDLE and CORVANE_STALL_SECONDS.
  static Session from_environment(std::optional<std::string> token, std::vector<std::string> tags, Tuning tuning = {});

  static std::shared_ptr<const std::string> built_in_roots();
  static std::shared_ptr<Connections> new_connections();
};

// The base URL: `CORVANE_BACKEND` when set to valid UTF-8, else the default origin. Its closing slashes are
// dropped (requests append paths that begin with "/"). A value that is not an http:// or https:// URL with a host
// (an empty one too), or that has a query or a fragment, is an error naming the variable.
Result<std::string> base_url_from_environment();

// CORVANE_STALL_SECONDS as a whole number of seconds, the default when unset or empty; an error naming the
// variable when it is anything else.
Result<long> stall_seconds_from_environment();

} // namespace cvk::backend
