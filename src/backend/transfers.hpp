#pragma once

#include "backend/exchange.hpp"
#include "backend/request.hpp"
#include "backend/session.hpp"
#include "util/error.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace cvk::backend {

// What a command learns while transfers run. Called on the thread that runs them.
class TransferEvents {
public:
  virtual ~TransferEvents() = default;
  // Bytes of payload sent or received since the last call; negative when a transfer starts over.
  virtual void payload_bytes(std::int64_t change) { (void)change; }
  // A transfer is about to be tried again. (Transfers run without events tell the session's `retry_notices`.)
  virtual void retrying(const RetryNotice& notice) { (void)notice; }
};

// One transfer of a run.
struct Transfer {
  std::string url; // absolute: the base URL and the path, or a download location
  std::string method = "GET";
  Headers headers;
  Body body = NoBody{};
  Retry retry = Retry::never;
  std::string label;         // shown when the transfer is tried again
  ReplySink* sink = nullptr; // where the body of a successful reply goes, instead of the response
};

enum class AfterFailure {
  stop,  // the first failure in index order ends the run
  go_on, // every transfer runs whatever happens to the others
};

// Run `count` transfers over the session's connections, at most `session.transfers` at a time, started in index
// order; each is tried again after a failure that may pass (a refused or reset connection, a stall, a time-out, or
// the statuses 408, 429, 500, 502, 503 and 504) as often as `session.retries` allows when its `retry` says so,
// after 1, 2, 4 ... seconds (at most 30; a longer Retry-After of at most 60 seconds is taken instead). `make(i)` builds
// transfer i when it starts. `done(i, result)` takes its result on this thread as soon as it is known, in any
// order, and returns the transfer's outcome (a failure it returns counts as the transfer's own). Redirects are
// followed as the client follows them. With AfterFailure::stop, the first failure in index order ends the run: no
// further transfer starts, those under way for earlier indices are awaited (one of them may fail first), those for
// later ones are abandoned without a call to `done`, and that failure is returned. With AfterFailure::go_on every
// transfer runs, and the run fails only when the connections cannot be driven at all.
Status run_transfers(const Session& session, std::size_t count,
                     const std::function<Result<Transfer>(std::size_t)>& make,
                     const std::function<Status(std::size_t, Result<Response>)>& done, AfterFailure after_failure,
                     TransferEvents* events = nullptr);

// The wait before the attempt that follows failed attempt `attempt` (1 for the first): 1 s, doubled for each
// further attempt, at most 30 s; `retry_after` instead when the reply asked for longer than that, up to 60 s.
std::chrono::seconds retry_delay(unsigned attempt, std::optional<std::chrono::seconds> retry_after);

// Have the session's running transfers look at their sinks again (one that was full may have room now). Any thread
// may call it.
void wake_transfers(const Session& session);

} // namespace cvk::backend
