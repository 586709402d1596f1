/*
 * Runs a batch of HTTP transfers at once on one thread, driving them through a libcurl multi
 * handle that the session keeps between batches. Each transfer lives in a slot: prepare checks it
 * and opens its files, start_hop puts one request on the wire, and on_done turns the outcome into
 * a response, a further hop after a redirect, a retry after a delay, or a failure. The loop in run
 * starts slots up to the session's limit, lets libcurl work, clears finished slots and sleeps
 * until something is due. When a failure is to stop the batch, the one with the lowest index is
 * reported.
 */
#include "backend/transfers.hpp"

#include "backend/curl_library.hpp"
#include "backend/encoding.hpp"
#include "backend/multipart.hpp"
#include "util/handle.hpp"
#include "util/text.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

namespace cvk::backend {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using CurlEasy = Handle<CURL, curl_easy_cleanup>;
using CurlMulti = Handle<CURLM, curl_multi_cleanup>;

constexpr int k_max_redirects = 4;
// The loop looks at stall limits, retries that are due and paused transfers at least this often.
constexpr auto k_longest_wait = 1000ms;
constexpr auto k_longest_backoff = 30s;
constexpr auto k_longest_retry_after = 60s;

bool follows_with_same_method(const std::string& method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

// 300 and 304 are left out: they name no single address to go on to, so their Location, if any, is
// not followed.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Statuses that say the backend could not answer now, but may soon.
bool status_may_pass(long status) {
  return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

// Refuse a header value that could end its line early or smuggle in another header; the value itself is
// never shown, as it is usually the token.
Status check_header_values(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (has_control_character(value)) {
      return fail("the value of the header " + debug_quoted(lossy_utf8(name)) +
                  " holds a control character; the request was not sent");
    }
  }
  return {};
}

// The Location of a reply as shown in messages: resolved against the request URL, without credentials.
std::string shown_location(const std::string& location, const TargetUrl& from) {
  auto resolved = parse_url(location, &from);
  return resolved ? resolved->shown : debug_quoted(lossy_utf8(without_credentials(location)));
}

// A message without the URL it starts with, for a line that names the request already.
std::string without_url(const std::string& message, const std::string& url) {
  // With the URL "u", the message "u: status code 503" becomes "status code 503"; a message with
  // another beginning is returned whole.
  const std::string prefix = url + ": ";
  return message.starts_with(prefix) ? message.substr(prefix.size()) : message;
}

} // namespace

// The session's connection cache and its idle curl handles, reused by every transfer of the session.
class Connections {
public:
  Connections() = default;
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;
  ~Connections() {
    // The connections close with the multi handle; the easy handles go after it.
    m_multi.reset();
    m_idle.clear();
  }

  // The multi handle, made on first use; nothing when the library cannot make one.
  CURLM* multi() {
    if (!m_multi) {
      ensure_curl_initialised();
      m_multi.reset(curl_multi_init());
      // wake reads this copy of the pointer from other threads, so it is published under the
      // mutex. m_multi itself is not guarded and belongs to the thread that runs the transfers.
      std::lock_guard lock(m_wake_mutex);
      m_wakeable = m_multi.get();
    }
    return m_multi.get();
  }

  // A handle with no options set, or nothing when the library cannot make one.
  CURL* take_handle() {
    if (m_idle.empty()) return curl_easy_init();
    CURL* handle = m_idle.back().release();
    m_idle.pop_back();
    return handle;
  }

  // Keep `handle` for a later transfer: its options are cleared, its connection stays in the cache.
  void give_back(CURL* handle) {
    curl_easy_reset(handle);
    m_idle.emplace_back(handle);
  }

  // May be called from any thread, as curl_multi_wakeup allows, and ends a curl_multi_poll that is
  // waiting. Before the first run there is no multi handle and the call does nothing.
  void wake() {
    std::lock_guard lock(m_wake_mutex);
    if (m_wakeable != nullptr) curl_multi_wakeup(m_wakeable);
  }

private:
  CurlMulti m_multi;
  std::vector<CurlEasy> m_idle;
  std::mutex m_wake_mutex;
  CURLM* m_wakeable = nullptr;
};

std::shared_ptr<Connections> Session::new_connections() { return std::make_shared<Connections>(); }

void wake_transfers(const Session& session) { session.connections->wake(); }

std::chrono::seconds retry_delay(unsigned attempt, std::optional<std::chrono::seconds> retry_after) {
  // The wait doubles with each failed attempt: 1 s after attempt 1, 8 s after attempt 4, and 30 s
  // from attempt 6 on, where 32 is cut to the longest backoff. Capping the doublings at 5 keeps
  // the shift in range for large attempt numbers.
  const unsigned doublings = std::min(attempt > 0 ? attempt - 1 : 0u, 5u);
  const auto backoff = std::min(std::chrono::seconds(1u << doublings),
                                std::chrono::duration_cast<std::chrono::seconds>(k_longest_backoff));
  // A Retry-After may ask for longer, never for less: "0" or a date gone by would spend every retry at once.
  if (retry_after && *retry_after <= k_longest_retry_after) return std::max(backoff, *retry_after);
  // A Retry-After above the longest accepted one is ignored rather than shortened: after attempt
  // 1, a reply asking for 120 s is tried again after 1 s, while one asking for 10 s gets its 10.
  return backoff;
}

namespace {

// One transfer under way: its request as it stands after redirects, and the exchange on the wire, if any.
struct Slot {
  std::size_t index = 0;
  Transfer transfer;
  std::unique_ptr<MultipartStream> upload;
  TargetUrl first_url;
  TargetUrl url;
  std::string method;
  Headers headers;
  // Points into this slot's own `transfer` or at k_no_body, so a slot must keep its address while
  // it is in use.
  const Body* body = nullptr; // the transfer's body, or none after a redirect
  std::optional<ProxyConfig> proxy;
  unsigned attempt = 1;
  int followed = 0;
  CURL* handle = nullptr;
  std::unique_ptr<Exchange> exchange;
  // Set only while the slot waits for its next attempt. A slot with neither a handle nor this time
  // is finished, and the loop erases it.
  std::optional<Clock::time_point> retry_at;
  std::uint64_t counted_bytes = 0; // payload bytes already reported
};

// Slots point at this after a redirect, so it has to outlive them all.
const Body k_no_body = NoBody{};

// One run of transfers on the session's connections.
class Run {
public:
  Run(const Session& session, std::size_t count, const std::function<Result<Transfer>(std::size_t)>& make,
      const std::function<Status(std::size_t, Result<Response>)>& done, AfterFailure after_failure,
      TransferEvents* events)
      : m_session(session), m_connections(*session.connections), m_count(count), m_make(make), m_done(done),
        m_after_failure(after_failure), m_events(events) {}
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  // The connections outlive the run, so handles still under way, as after an early return from
  // run, must leave the multi handle before their slots go.
  ~Run() {
    for (auto& slot : m_slots)
      drop_exchange(*slot);
  }

  Status run();

private:
  void start(std::size_t index);
  Status prepare(Slot& slot, Result<Transfer> made);
  Status start_hop(Slot& slot);
  void on_done(Slot& slot, CURLcode code);
  Result<std::optional<Response>> take_hop(Slot& slot, Hop hop, bool& may_pass,
                                           std::optional<std::chrono::seconds>& retry_after);
  void failed(Slot& slot, Error error, bool may_pass, std::optional<std::chrono::seconds> retry_after);
  void finish(Slot& slot, Result<Response> result);
  void drop_exchange(Slot& slot);
  void count_bytes(Slot& slot);
  void start_due_retries();
  void resume_paused();
  std::chrono::milliseconds wait_time() const;
  bool stopped() const { return m_failure_index.has_value(); }
  bool remaining() const;

  const Session& m_session;
  Connections& m_connections;
  CURLM* m_multi = nullptr;
  const std::size_t m_count;
  const std::function<Result<Transfer>(std::size_t)>& m_make;
  const std::function<Status(std::size_t, Result<Response>)>& m_done;
  const AfterFailure m_after_failure;
  TransferEvents* m_events;

  // Slots are held by pointer because libcurl's private data and the hop requests point at them;
  // they are erased only between passes over the list, never from within finish.
  std::list<std::unique_ptr<Slot>> m_slots;
  std::size_t m_next = 0;
  std::optional<std::size_t> m_failure_index; // the lowest index that failed, once the run stops
  std::optional<Error> m_failure;
};

Status Run::run() {
  // Comes before the first use of libcurl, so that a library problem is returned as an error of
  // the whole run, with no call to `done`.
  if (auto problem = curl_library_problem()) return fail(*problem);
  m_multi = m_connections.multi();
  if (m_multi == nullptr) return fail("cannot create an HTTP client");
  // A limit of 0 would start nothing while remaining() stayed true, and the loop would never end.
  const long limit = static_cast<long>(std::max(1u, m_session.transfers));
  curl_multi_setopt(m_multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, limit);
  curl_multi_setopt(m_multi, CURLMOPT_MAXCONNECTS, limit);
  curl_multi_setopt(m_multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);

  for (;;) {
    // A slot waiting for a retry still counts here, so it keeps its place and no other transfer is
    // started in its stead.
    while (!stopped() && m_next < m_count && m_slots.size() < static_cast<std::size_t>(limit))
      start(m_next++);
    if (!remaining()) break;

    int running = 0;
    CURLMcode rc = curl_multi_perform(m_multi, &running);
    if (rc != CURLM_OK) return fail(std::string("the HTTP client failed: ") + curl_multi_strerror(rc));
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(m_multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      Slot* slot = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &slot);
      // The result is passed by value because on_done removes the handle from the multi handle,
      // after which the message may no longer be read.
      if (slot != nullptr) on_done(*slot, message->data.result);
    }
    for (auto& slot : m_slots)
      count_bytes(*slot);
    // Only now are finished slots erased: on_done and finish leave them in the list, as their
    // callers still hold references to them.
    std::erase_if(m_slots, [](const auto& slot) { return slot->handle == nullptr && !slot->retry_at; });
    resume_paused();
    start_due_retries();
    if (!remaining()) break;
    // A place has come free and there is more to start, so the loop goes round at once instead of
    // sleeping first.
    if (!stopped() && m_next < m_count && m_slots.size() < static_cast<std::size_t>(limit)) continue;

    rc = curl_multi_poll(m_multi, nullptr, 0, static_cast<int>(wait_time().count()), nullptr);
    if (rc != CURLM_OK) return fail(std::string("the HTTP client failed: ") + curl_multi_strerror(rc));
  }
  if (m_failure) return fail(*m_failure);
  return {};
}

// After a stop no new index is started, but the slots that are left, all with lower indices than
// the failure, are still run to their end.
bool Run::remaining() const { return !m_slots.empty() || (!stopped() && m_next < m_count); }

void Run::start(std::size_t index) {
  auto slot = std::make_unique<Slot>();
  slot->index = index;
  Slot& started = *slot;
  m_slots.push_back(std::move(slot));
  // A transfer that cannot be prepared still goes through finish, so `done` hears of it like any
  // other failure.
  if (Status prepared = prepare(started, m_make(index)); !prepared) finish(started, fail(std::move(prepared).error()));
}

Status Run::prepare(Slot& slot, Result<Transfer> made) {
  if (!made) return fail(std::move(made).error());
  slot.transfer = std::move(*made);
  CVK_TRY(check_header_values(slot.transfer.headers));
  // The files of a multipart body are opened before anything is sent.
  if (const auto* parts = std::get_if<MultipartBody>(&slot.transfer.body)) {
    CVK_TRY_ASSIGN(slot.upload, MultipartStream::open(*parts, random_boundary()));
  }
  // Settings that could not be read from the environment are kept as errors in the session and
  // surface here, once for each transfer.
  if (!m_session.roots) return fail(m_session.roots.error());
  if (!m_session.stall_seconds) return fail(m_session.stall_seconds.error());
  CVK_TRY_ASSIGN(slot.url, parse_url(slot.transfer.url));
  slot.first_url = slot.url;
  slot.method = slot.transfer.method;
  slot.headers = slot.transfer.headers;
  slot.body = &slot.transfer.body;
  return start_hop(slot);
}

Status Run::start_hop(Slot& slot) {
  // Chosen anew for each hop, since a redirect may lead to a host that NO_PROXY names, or away
  // from one.
  auto proxy = m_session.proxy.for_host(slot.url.host);
  if (!proxy) return fail(slot.url.shown + ": Malformed proxy: " + proxy.error().message());
  slot.proxy = std::move(*proxy);
  slot.handle = m_connections.take_handle();
  if (slot.handle == nullptr) return fail(slot.url.shown + ": Network Error: cannot create an HTTP client");
  HopRequest request;
  request.url = &slot.url;
  request.method = &slot.method;
  request.headers = &slot.headers;
  request.body = slot.body;
  // The multipart stream goes with the first address only; after a redirect the request has no
  // body.
  request.upload = slot.followed == 0 ? slot.upload.get() : nullptr;
  request.sink = slot.transfer.sink;
  request.proxy = &slot.proxy;
  request.roots = m_session.roots->get();
  request.stall_seconds = *m_session.stall_seconds;
  auto exchange = Exchange::set_up(slot.handle, request);
  if (!exchange) {
    // No exchange was made, so the handle goes straight back. Leaving null in the slot keeps the
    // drop_exchange in finish from returning it a second time.
    m_connections.give_back(std::exchange(slot.handle, nullptr));
    return fail(std::move(exchange).error());
  }
  slot.exchange = std::move(*exchange);
  // Lets run find the slot again from the handle named in a completion message.
  curl_easy_setopt(slot.handle, CURLOPT_PRIVATE, &slot);
  if (CURLMcode rc = curl_multi_add_handle(m_multi, slot.handle); rc != CURLM_OK) {
    drop_exchange(slot);
    return fail(slot.url.shown + ": Network Error: " + curl_multi_strerror(rc));
  }
  return {};
}

// Can be called repeatedly, as a slot without a handle is left alone. The handle leaves the multi
// handle first, so libcurl no longer drives the transfer when its exchange is destroyed, and only
// then is it reset for reuse.
void Run::drop_exchange(Slot& slot) {
  if (slot.handle == nullptr) return;
  curl_multi_remove_handle(m_multi, slot.handle);
  slot.exchange.reset();
  m_connections.give_back(std::exchange(slot.handle, nullptr));
}

void Run::count_bytes(Slot& slot) {
  if (!slot.exchange) return;
  const std::uint64_t now = slot.exchange->payload_bytes();
  if (now == slot.counted_bytes) return;
  if (m_events != nullptr) {
    // The difference is signed, because a later exchange may count less than was already reported:
    // going from 500 to 0 reports -500 and keeps the total right.
    m_events->payload_bytes(static_cast<std::int64_t>(now) - static_cast<std::int64_t>(slot.counted_bytes));
  }
  slot.counted_bytes = now;
}

void Run::on_done(Slot& slot, CURLcode code) {
  count_bytes(slot);
  Result<Hop> hop = slot.exchange->finish(code);
  // Asked before drop_exchange, which destroys the exchange that knows the answer.
  bool may_pass = !hop && slot.exchange->failure_may_pass();
  drop_exchange(slot);
  if (!hop) return failed(slot, std::move(hop).error(), may_pass, std::nullopt);
  std::optional<std::chrono::seconds> retry_after;
  auto taken = take_hop(slot, std::move(*hop), may_pass, retry_after);
  if (!taken) return failed(slot, std::move(taken).error(), may_pass, retry_after);
  // An empty value means a redirect was followed: start_hop has already given the slot a new
  // handle, and the outcome arrives with a later message.
  if (*taken) finish(slot, std::move(**taken));
}

// What a reply means: the response, a redirect followed (nothing yet), or a failure.
Result<std::optional<Response>> Run::take_hop(Slot& slot, Hop hop, bool& may_pass,
                                              std::optional<std::chrono::seconds>& retry_after) {
  const TargetUrl& url = slot.url;
  // Four redirects are followed, and a fifth reply in this range fails whether or not it has a
  // Location, hence the 5 in the message.
  if (hop.status >= 300 && hop.status <= 398 && slot.followed == k_max_redirects) {
    return fail(url.shown + ": Too Many Redirects: reached max redirects (" + std::to_string(k_max_redirects + 1) +
                ")");
  }
  if (hop.location && is_redirect(hop.status) &&
      (slot.method == "POST" || !std::holds_alternative<NoBody>(*slot.body))) {
    // Sending the request again elsewhere, or turning it into a GET, could lose or repeat an upload.
    return fail(Error::http(url.shown + ": status code " + std::to_string(hop.status) + ": the redirect to " +
                                shown_location(*hop.location, url) + " is not followed for a " + slot.method +
                                " request",
                            hop.status));
  }
  bool follow = false;
  // A redirect that is not followed, such as a 307 for a DELETE or a 302 without a Location, falls
  // through and is returned as an ordinary response.
  if (hop.location) {
    if (hop.status == 301 || hop.status == 302 || hop.status == 303) {
      if (slot.method != "HEAD") slot.method = "GET";
      follow = true;
    } else if ((hop.status == 307 || hop.status == 308) && follows_with_same_method(slot.method)) {
      follow = true;
    }
  }
  if (follow) {
    auto next = parse_url(*hop.location, &url);
    if (!next) {
      return fail(url.shown + ": Bad Header: invalid Location " +
                  debug_quoted(lossy_utf8(without_credentials(*hop.location))));
    }
    // The new address is parsed in full before it replaces the old one, which `url` refers to and
    // a relative Location is resolved against.
    slot.url = std::move(*next);
    // Dropped on every redirect, even to the same host, so a token in the Authorization header is
    // not sent to the address the reply names.
    std::erase_if(slot.headers, [](const auto& header) {
      return equals_ignore_case(header.first, "authorization") || equals_ignore_case(header.first, "content-length") ||
             equals_ignore_case(header.first, "cookie");
    });
    slot.body = &k_no_body;
    ++slot.followed;
    CVK_TRY(start_hop(slot));
    return std::optional<Response>();
  }
  if (hop.status >= 400) {
    std::string message = url.shown + ": status code " + std::to_string(hop.status);
    if (slot.followed > 0) message += " (redirected from " + slot.first_url.shown + ")";
    // Only here can a reply lead to a retry; the redirect failures above leave may_pass false.
    may_pass = status_may_pass(hop.status);
    retry_after = hop.retry_after;
    return fail(Error::http(std::move(message), hop.status));
  }
  return std::optional<Response>(Response{hop.status, url.shown, std::move(hop.body), hop.too_big});
}

void Run::failed(Slot& slot, Error error, bool may_pass, std::optional<std::chrono::seconds> retry_after) {
  // With 2 retries allowed, attempts 1 and 2 may be repeated and attempt 3 is the last. Rewinding
  // the upload comes last because it moves the files, and a file that cannot go back makes the
  // failure final.
  const bool retry = may_pass && slot.transfer.retry == Retry::when_safe && slot.attempt <= m_session.retries &&
                     (slot.upload == nullptr || slot.upload->rewind());
  if (!retry) return finish(slot, fail(std::move(error)));
  // The sink drops what it holds of the failed attempt, since the next one delivers the body from
  // its start.
  if (slot.transfer.sink != nullptr) slot.transfer.sink->restart();
  if (m_events != nullptr && slot.counted_bytes > 0) {
    // Takes back the bytes reported for the failed attempt, so that the events' total does not
    // count them twice.
    m_events->payload_bytes(-static_cast<std::int64_t>(slot.counted_bytes));
  }
  slot.counted_bytes = 0;
  // Computed before the attempt number is raised, so the first failure waits by attempt 1, while
  // the notice names attempt 2.
  const std::chrono::seconds delay = retry_delay(slot.attempt, retry_after);
  ++slot.attempt;
  const RetryNotice notice{slot.method,
                           slot.url.shown,
                           slot.transfer.label,
                           slot.attempt,
                           m_session.retries + 1,
                           delay,
                           without_url(error.message(), slot.url.shown)};
  if (m_events != nullptr) {
    m_events->retrying(notice);
  } else if (m_session.retry_notices) {
    m_session.retry_notices(notice);
  }
  slot.retry_at = Clock::now() + delay;
}

void Run::finish(Slot& slot, Result<Response> result) {
  drop_exchange(slot);
  slot.retry_at.reset();
  // The slot is removed by the loop; it takes no more part in the run.
  if (stopped() && slot.index > *m_failure_index) return;
  // Not reached for a transfer behind the failure that stopped the run, so `done` is not called
  // for every index.
  Status outcome = m_done(slot.index, std::move(result));
  if (outcome || m_after_failure == AfterFailure::go_on) return;
  // A lower index replaces an earlier failure: if 5 fails and then 3, the run returns the error of
  // 3, as it would had the transfers run one after another.
  if (!stopped() || slot.index < *m_failure_index) {
    m_failure_index = slot.index;
    m_failure = std::move(outcome).error();
  }
  // Transfers for later indices are abandoned; earlier ones go on, as one of them may still fail first.
  for (auto& other : m_slots) {
    if (other->index > *m_failure_index) {
      drop_exchange(*other);
      other->retry_at.reset();
    }
  }
}

void Run::start_due_retries() {
  const auto now = Clock::now();
  for (auto& slot : m_slots) {
    if (!slot->retry_at || *slot->retry_at > now) continue;
    slot->retry_at.reset();
    // A retry sends the request as the slot now holds it, so after a redirect it goes to the
    // redirected address. If it cannot start, it fails for good.
    if (Status started = start_hop(*slot); !started) finish(*slot, fail(std::move(started).error()));
  }
  std::erase_if(m_slots, [](const auto& slot) { return slot->handle == nullptr && !slot->retry_at; });
}

void Run::resume_paused() {
  for (auto& slot : m_slots) {
    // has_room also holds once the reader has stopped, so a paused transfer is resumed then too
    // and can end.
    if (slot->exchange && slot->exchange->paused() && slot->transfer.sink->has_room()) slot->exchange->resume();
  }
}

std::chrono::milliseconds Run::wait_time() const {
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(k_longest_wait);
  long curl_wait = -1;
  curl_multi_timeout(m_multi, &curl_wait);
  // libcurl reports -1 when it has no timer running, which must not be taken for a wait.
  if (curl_wait >= 0) wait = std::min(wait, std::chrono::milliseconds(curl_wait));
  const auto now = Clock::now();
  for (const auto& slot : m_slots) {
    if (slot->retry_at) {
      // Rounded up, as 0.4 ms cut to 0 would make the loop spin until the retry is due; a time
      // already past counts as no wait.
      wait = std::min(
          wait, std::chrono::ceil<std::chrono::milliseconds>(std::max(*slot->retry_at - now, Clock::duration::zero())));
    }
  }
  return wait;
}

} // namespace

Status run_transfers(const Session& session, std::size_t count,
                     const std::function<Result<Transfer>(std::size_t)>& make,
                     const std::function<Status(std::size_t, Result<Response>)>& done, AfterFailure after_failure,
                     TransferEvents* events) {
  // The run keeps references to `make` and `done`, which is sound because it ends within this
  // call.
  Run run(session, count, make, done, after_failure, events);
  return run.run();
}

} // namespace cvk::backend
