#include "http.hpp"

#include "util/text.hpp"

#include <gnutls/gnutls.h>
#include <microhttpd.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/tcp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace cvk::devserver {

namespace {

using Clock = std::chrono::steady_clock;

// The whole request head (and, over TLS, the handshake before it) must arrive within this time of the
// connection's start or of the previous answer on it; a client that trickles it in is cut off.
constexpr auto k_head_deadline = std::chrono::seconds(5);
// A connection on which nothing has come yet is accepted only after this long (TCP_DEFER_ACCEPT; the system
// counts it in retransmissions of its SYN-ACK, 1 s and then 2 s apart: 3 s is a whole number of them).
constexpr int k_defer_accept_seconds = 3;
constexpr auto k_reaper_period = std::chrono::milliseconds(200);
// Once the head is in, a connection may be silent this long (a stalled upload, a client not reading).
constexpr unsigned k_idle_timeout_seconds = 60;
// Each connection keeps its head and its read buffer in a pool of this size: a longer head gets 431.
constexpr std::size_t k_connection_memory = 64 * 1024;
constexpr std::size_t k_max_header_fields = 100;
// Connections are served by a few threads, each waiting on many sockets (epoll): an idle connection costs
// a descriptor and its memory pool, not a thread. Past either limit, an idle connection is closed to make
// room for the new one; the library's own limit is a little higher, for connections being closed.
constexpr unsigned k_max_connections = 4096;
constexpr unsigned k_max_connections_per_client = 1024;
constexpr unsigned k_connection_slack = 256;
// How many idle connections are looked at, longest waiting first, for one on which the server has not spoken.
constexpr std::size_t k_eviction_look_ahead = 64;
// Descriptors kept aside for what is not a connection: files being sent or received, the data directory.
constexpr rlim_t k_reserved_descriptors = 128;
// What is left of a refused body is read and thrown away up to this much, so that the client, still
// sending, gets to read the answer; beyond it the answer goes at once and the connection ends after it.
constexpr std::uint64_t k_drain_limit = 1u << 20;
// Once a refused body has been answered in its middle, so much more of it is read and dropped, while the
// client reads the answer and stops; then the connection is closed.
constexpr std::uint64_t k_drain_after_answer = 64u << 20;

// How many threads serve the connections. Handlers are short (uploads are written piece by piece as they
// arrive), so a few threads per core keep one slow disk write from holding up every other client.
unsigned serving_threads() {
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp(2 * cores, 4u, 16u);
}

// The number of connections the process can hold open: the descriptor limit is raised to its hard limit
// first, since the usual soft limit (1024) is below the connection limit.
unsigned connection_capacity() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 256;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  rlim_t overhead = k_reserved_descriptors + k_connection_slack;
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= k_max_connections + overhead) return k_max_connections;
  return limit.rlim_cur > 2 * overhead ? static_cast<unsigned>(limit.rlim_cur - overhead)
                                       : static_cast<unsigned>(limit.rlim_cur / 4);
}

// A client's text (a method, a path after its percent-decoding) or the library's message, as the log shows it:
// no control character or stray byte reaches the terminal.
std::string log_safe(std::string_view text) { return escape_controls(text); }

// Whether the server has sent anything on the connection `fd`: a TLS handshake under way (the client's
// turn), or an answer before.
bool server_has_spoken(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return false;
  if (size >= offsetof(tcp_info, tcpi_bytes_sent) + sizeof info.tcpi_bytes_sent && info.tcpi_bytes_sent > 0)
    return true;
  return size >= offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked && info.tcpi_bytes_acked > 0;
}

// A client's address in numeric form; an IPv4 address mapped into IPv6 as the IPv4 address.
std::string address_text(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address == nullptr) return {};
  if (address->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&v6))
      ::inet_ntop(AF_INET, v6.s6_addr + 12, text, sizeof text);
    else
      ::inet_ntop(AF_INET6, &v6, text, sizeof text);
  }
  return text;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A path with its %XX escapes decoded; a "%" that starts no escape stays as it is.
std::string decode_path(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    int hi = -1, lo = -1;
    if (raw[i] == '%' && i + 2 < raw.size() && (hi = hex_digit(raw[i + 1])) >= 0 && (lo = hex_digit(raw[i + 2])) >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(raw[i]);
    }
  }
  return out;
}

// Set on a thread whose handler ends its connection on purpose (after an answer sent past the library): the
// library's message that follows at once on the same thread ("Application reported internal error") is not
// logged, as nothing went wrong.
thread_local bool t_ending_on_purpose = false;

// One request on its way through the server, from its request line to its answer.
struct Exchange {
  std::string target; // the request target as sent
  Request request;    // once its head has arrived
  bool started = false;
  bool held = false; // put off by the handler: asked again when resumed
  bool answered = false;
  bool answered_past_library = false; // the answer went out on the socket, in the middle of the body
  std::unique_ptr<BodyReader> reader;
  bool refused = false; // the reader refused the body; the rest is drained
  bool failed = false;  // a handler threw; the answer is 500
  std::uint64_t drained = 0;
  std::string method;
  std::string path;
};

// An answer decided from the head alone, given once the request has ended: for a request refused from its
// head while its body is still to come, the body is read and thrown away first (within the drain limit),
// because a connection closed on unread input is reset, and a reset can destroy the answer before the client
// has read it; for a request without a body, on the library's next call.
class DeferredAnswer : public BodyReader {
public:
  explicit DeferredAnswer(Response response) : m_response(std::move(response)) {}
  bool feed(std::string_view) override { return false; }
  Response finish() override { return std::move(m_response); }

private:
  Response m_response;
};

// Whether the body announced by `req` is to be read and thrown away before the answer to its head goes
// out. Not when the answer ends the connection anyway, nor when the client waits for "100 Continue" before
// it sends the body (it reads the answer instead), nor when the announced length is beyond the drain limit.
bool drain_before_answer(const Request& req, const Response& res) {
  if (!req.has_body || equals_ignore_case(req.header("Expect"), "100-continue")) return false;
  for (const auto& [key, value] : res.headers)
    if (equals_ignore_case(key, "Connection") && equals_ignore_case(value, "close")) return false;
  std::string_view length = req.header("Content-Length");
  if (length.empty()) return true; // chunked: its end is awaited, within the drain limit
  std::uint64_t announced = 0;
  for (char c : length) {
    if (c < '0' || c > '9' || announced > k_drain_limit) return false;
    announced = announced * 10 + static_cast<unsigned>(c - '0');
  }
  return announced <= k_drain_limit;
}

const char* termination_reason(MHD_RequestTerminationCode code) {
  switch (code) {
  case MHD_REQUEST_TERMINATED_CLIENT_ABORT:
    return "the client hung up";
  case MHD_REQUEST_TERMINATED_READ_ERROR:
    return "the connection failed";
  case MHD_REQUEST_TERMINATED_TIMEOUT_REACHED:
    return "the client fell silent";
  case MHD_REQUEST_TERMINATED_DAEMON_SHUTDOWN:
    return "the server stopped";
  default:
    return "the request was malformed or its body refused";
  }
}

// Send `res` on the connection's socket (or its TLS session) at once, past the library, which takes no
// answer while a request body is coming in; with "Connection: close", as no other answer can follow it on
// the connection. False when it could not be sent whole at once (the socket being full, which an answer
// this short meets only on a connection that failed).
bool send_past_library(MHD_Connection* connection, bool tls, const Response& res) {
  const char* reason = MHD_get_reason_phrase_for(static_cast<unsigned>(res.status));
  std::string text = "HTTP/1.1 " + std::to_string(res.status) + " " + (reason != nullptr ? reason : "") + "\r\n";
  if (!res.content_type.empty()) text += "Content-Type: " + res.content_type + "\r\n";
  for (const auto& [key, value] : res.headers)
    text += key + ": " + value + "\r\n";
  text += "Content-Length: " + std::to_string(res.body.size()) + "\r\nConnection: close\r\n\r\n" + res.body;
  std::string_view left = text;
  if (tls) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_GNUTLS_SESSION);
    if (info == nullptr || info->tls_session == nullptr) return false;
    auto session = static_cast<gnutls_session_t>(info->tls_session);
    while (!left.empty()) {
      ssize_t n = gnutls_record_send(session, left.data(), left.size());
      if (n == GNUTLS_E_INTERRUPTED) continue;
      if (n <= 0) return false;
      left.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (info == nullptr) return false;
  while (!left.empty()) {
    ssize_t n = ::send(info->connect_fd, left.data(), left.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

MHD_Result collect_header(void* cls, MHD_ValueKind, const char* key, const char* value) {
  static_cast<Request*>(cls)->headers.emplace_back(key, value != nullptr ? value : "");
  return MHD_YES;
}

} // namespace

std::string_view Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (equals_ignore_case(key, name)) return value;
  return {};
}

Response refusal(int status, std::string_view reason) {
  Response res;
  res.status = status;
  res.content_type = "text/plain; charset=utf-8";
  res.body = std::string(reason) + "\n";
  return res;
}

Response json_reply(std::string json) {
  Response res;
  res.content_type = "application/json";
  res.body = std::move(json);
  return res;
}

struct HttpServer::State {
  Handler handler;
  bool log_requests = true;
  bool tls = false;
  std::string certificate_pem;
  std::string key_pem;
  MHD_Daemon* daemon = nullptr;
  unsigned capacity = k_max_connections; // connections at once, as the descriptors allow

  // Every open connection, as the limits and the reaper see it.
  struct Watched {
    int fd = -1;
    std::string client;                        // the client's address, numeric
    std::optional<Clock::time_point> deadline; // the time its request head must have arrived by
    Clock::time_point idle_since;              // when it began to wait for a request head
    bool idle = true;                          // waiting for a request head: it may be closed to make room
    bool awaiting_input = true;                // it still has to send something (a head, the rest of a body)
    bool counted = true;                       // counted against the limits (not yet being closed)
    bool held = false;                         // its request is put off (the connection is suspended)
    bool served = false;                       // a request head has come on it
  };
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false; // the reaper ends
  bool closing = false;  // the server stops: nothing more is put off
  std::unordered_map<MHD_Connection*, Watched> connections;
  // The idle connections in the order they are closed to make room: first those on which no request has come
  // (a client that only holds connections open), then those kept alive after one; the longest waiting first.
  using IdleKey = std::tuple<bool, Clock::time_point, MHD_Connection*>;
  std::set<IdleKey> idle_order;
  std::unordered_map<std::string, unsigned> per_client; // counted connections per address
  unsigned counted_total = 0;
  std::multimap<Clock::time_point, MHD_Connection*> holds; // put-off requests, by when they are due
  std::thread reaper;

  void set_idle(MHD_Connection* connection, Watched& watched, Clock::time_point now) {
    clear_idle(connection, watched);
    watched.idle = true;
    watched.idle_since = now;
    idle_order.emplace(watched.served, now, connection);
  }
  void clear_idle(MHD_Connection* connection, Watched& watched) {
    if (watched.idle) idle_order.erase({watched.served, watched.idle_since, connection});
    watched.idle = false;
  }
  void uncount(Watched& watched) {
    if (!watched.counted) return;
    watched.counted = false;
    --counted_total;
    if (auto it = per_client.find(watched.client); it != per_client.end() && --it->second == 0) per_client.erase(it);
  }
  // Shut the connection's socket down: the library sees the end of input and closes it itself.
  void retire(MHD_Connection* connection, Watched& watched) {
    ::shutdown(watched.fd, SHUT_RDWR);
    clear_idle(connection, watched);
    uncount(watched);
    watched.deadline.reset();
    watched.awaiting_input = false;
  }
  // Close an idle connection from `client` (from any client when none), other than `spare`: among the first
  // few in idle_order, the first on which the server has said nothing yet, else the very first; false when
  // there is none.
  bool retire_longest_idle(const std::string* client, MHD_Connection* spare) {
    std::optional<std::unordered_map<MHD_Connection*, Watched>::iterator> first;
    std::size_t looked_at = 0;
    for (const auto& [served, since, idle] : idle_order) {
      if (idle == spare) continue;
      auto found = connections.find(idle);
      if (found == connections.end() || (client != nullptr && found->second.client != *client)) continue;
      if (!first) first = found;
      if (!served && !server_has_spoken(found->second.fd)) {
        retire(found->first, found->second);
        return true;
      }
      if (++looked_at == k_eviction_look_ahead) break;
    }
    if (!first) return false;
    retire((*first)->first, (*first)->second);
    return true;
  }

  // A new connection: counted, and when it passes a limit, room is made by closing an idle connection (from
  // the same address when that address is at its limit): the one that has waited longest among those on
  // which the server has said nothing yet (a client that only holds connections open, or trickles in its
  // first bytes), else the one that has waited longest. A client that is being served, in the middle of its
  // TLS handshake or its request, is never closed so. When an address is at its limit with no idle
  // connection, the new one is closed; past the total without an idle connection anywhere, the library's own
  // limit (a little higher) holds further ones in the listen queue.
  void watch(MHD_Connection* connection, int fd, std::string client) {
    std::lock_guard lock(mutex);
    auto now = Clock::now();
    Watched& watched = connections[connection];
    // Taken from the system's queue with nothing to read, a connection has waited there the deferral already
    // (TCP_DEFER_ACCEPT): its head is due as many seconds sooner, so that the whole wait stays the same.
    int unread = 0;
    bool waited = fd >= 0 && ::ioctl(fd, FIONREAD, &unread) == 0 && unread == 0;
    watched =
        Watched{fd, std::move(client),
                now + k_head_deadline - (waited ? std::chrono::seconds(k_defer_accept_seconds) : Clock::duration{})};
    watched.idle = false;
    set_idle(connection, watched, now);
    ++counted_total;
    unsigned from_client = ++per_client[watched.client];
    if (fd < 0) return;
    if (from_client > std::min(capacity, k_max_connections_per_client)) {
      if (!retire_longest_idle(&watched.client, connection)) retire(connection, watched);
    } else if (counted_total > capacity) {
      retire_longest_idle(nullptr, connection);
    }
  }
  void await_head(MHD_Connection* connection) {
    std::lock_guard lock(mutex);
    if (auto it = connections.find(connection); it != connections.end() && it->second.counted) {
      it->second.deadline = Clock::now() + k_head_deadline;
      it->second.awaiting_input = true;
      set_idle(connection, it->second, Clock::now());
    }
  }
  void head_arrived(MHD_Connection* connection, bool body_follows) {
    std::lock_guard lock(mutex);
    if (auto it = connections.find(connection); it != connections.end()) {
      clear_idle(connection, it->second);
      it->second.deadline.reset();
      it->second.served = true;
      it->second.awaiting_input = body_follows;
    }
  }
  void body_arrived(MHD_Connection* connection) {
    std::lock_guard lock(mutex);
    if (auto it = connections.find(connection); it != connections.end()) it->second.awaiting_input = false;
  }
  // Put the request of a suspended connection off until `until`; false when the server is closing (or no
  // memory is left for it), and the connection is to be resumed at once and its request decided again.
  bool put_off(MHD_Connection* connection, Clock::time_point until) {
    {
      std::lock_guard lock(mutex);
      if (closing) return false;
      try {
        holds.emplace(until, connection);
      } catch (const std::bad_alloc&) {
        return false; // a suspended connection that nobody would resume must not be left
      }
      if (auto it = connections.find(connection); it != connections.end()) it->second.held = true;
    }
    wake.notify_all();
    return true;
  }
  // Resume every put-off request, to be answered that the server stops; nothing is put off after this.
  void release_holds() {
    std::vector<MHD_Connection*> due;
    {
      std::lock_guard lock(mutex);
      closing = true;
      for (auto& [until, connection] : holds) {
        due.push_back(connection);
        if (auto it = connections.find(connection); it != connections.end()) it->second.held = false;
      }
      holds.clear();
    }
    for (MHD_Connection* connection : due)
      MHD_resume_connection(connection);
  }
  void stop_reaper() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    wake.notify_all();
    reaper.join();
  }
  void forget(MHD_Connection* connection) {
    std::lock_guard lock(mutex);
    auto it = connections.find(connection);
    if (it == connections.end()) return;
    uncount(it->second);
    clear_idle(connection, it->second);
    connections.erase(it);
  }

  // Resume put-off requests when they are due; shut down the sockets of connections past their head
  // deadline, and of those whose client hung up before its request was complete (the library sees the end
  // of input and closes them itself). The library reports a connection closed
  // before it closes its descriptor, and that report waits for this lock, so a descriptor shut down here is
  // always still the connection's.
  void reap() {
    std::unique_lock lock(mutex);
    std::vector<pollfd> polled;
    std::vector<MHD_Connection*> due;
    while (!stopping) {
      auto next = Clock::now() + k_reaper_period;
      if (!holds.empty()) next = std::min(next, holds.begin()->first);
      wake.wait_until(lock, next);
      if (stopping) break;
      auto now = Clock::now();
      due.clear();
      while (!holds.empty() && holds.begin()->first <= now) {
        MHD_Connection* connection = holds.begin()->second;
        holds.erase(holds.begin());
        if (auto it = connections.find(connection); it != connections.end()) it->second.held = false;
        due.push_back(connection);
      }
      polled.clear();
      for (auto& [connection, watched] : connections) {
        if (watched.fd < 0) continue;
        if (watched.deadline && *watched.deadline <= now) {
          retire(connection, watched);
        } else if (watched.awaiting_input && !watched.held) {
          polled.push_back({watched.fd, POLLRDHUP, 0});
        }
      }
      // A hang-up that arrives together with the last bytes can pass unseen by the library's edge-triggered
      // polling, which would keep the connection (and an upload's file) until the idle timeout. A client
      // that has closed its side and left nothing unread can never complete its request.
      if (!polled.empty() && ::poll(polled.data(), polled.size(), 0) > 0) {
        for (const pollfd& p : polled) {
          int unread = 0;
          if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0 && ::ioctl(p.fd, FIONREAD, &unread) == 0 &&
              unread == 0)
            ::shutdown(p.fd, SHUT_RDWR);
        }
      }
      if (!due.empty()) {
        // Resumed without the lock: the library may call back into this state from its threads meanwhile.
        lock.unlock();
        for (MHD_Connection* connection : due)
          MHD_resume_connection(connection);
        lock.lock();
      }
    }
  }

  MHD_Result answer(MHD_Connection* connection, Exchange& exchange, Response res) {
    exchange.answered = true;
    MHD_Response* response = nullptr;
    if (res.file) {
      response = MHD_create_response_from_fd64(res.file_size, res.file.get());
      if (response != nullptr) res.file.release(); // the response owns and closes it now
    } else {
      response = MHD_create_response_from_buffer(res.body.size(), res.body.data(), MHD_RESPMEM_MUST_COPY);
    }
    if (response == nullptr) return MHD_NO;
    if (!res.content_type.empty()) MHD_add_response_header(response, "Content-Type", res.content_type.c_str());
    for (const auto& [key, value] : res.headers)
      MHD_add_response_header(response, key.c_str(), value.c_str());
    MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(res.status), response);
    MHD_destroy_response(response);
    if (log_requests)
      std::fprintf(stderr, "%s %s %d\n", log_safe(exchange.method).c_str(), log_safe(exchange.path).c_str(),
                   res.status);
    return queued;
  }

  // Answer before the request's body has been read: the library closes the connection after the answer.
  MHD_Result answer_early(MHD_Connection* connection, Exchange& exchange, Response res) {
    res.headers.emplace_back("Connection", "close");
    return answer(connection, exchange, std::move(res));
  }

  void begin_exchange(MHD_Connection* connection, Exchange& exchange, const char* method, const char* version) {
    Request& req = exchange.request;
    req.method = method;
    req.version = version;
    std::string_view target = exchange.target;
    std::size_t question = target.find('?');
    req.path = decode_path(target.substr(0, question));
    if (question != std::string_view::npos) req.query = std::string(target.substr(question + 1));
    MHD_get_connection_values(connection, MHD_HEADER_KIND, collect_header, &req);
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (info != nullptr) req.client_address = address_text(info->client_addr);
    req.arrived = Clock::now();
    exchange.method = req.method;
    exchange.path = req.path;
    std::string_view length = req.header("Content-Length");
    req.has_body = !req.header("Transfer-Encoding").empty() || (!length.empty() && length != "0");
    head_arrived(connection, req.has_body);
  }

  // Ask the handler what to make of the request and act on it: answer, read the body, or put it off.
  MHD_Result decide(MHD_Connection* connection, Exchange& exchange) {
    const Request& req = exchange.request;
    if (req.headers.size() > k_max_header_fields)
      return answer(connection, exchange, refusal(431, "too many request header fields"));
    bool stopping_now = false;
    {
      std::lock_guard lock(mutex);
      stopping_now = closing;
    }
    Reply reply = stopping_now ? Reply(refusal(503, "the server is stopping")) : handler(req);
    if (auto* hold = std::get_if<Hold>(&reply)) {
      exchange.held = true;
      MHD_suspend_connection(connection);
      if (!put_off(connection, hold->until)) MHD_resume_connection(connection);
      return MHD_YES;
    }
    if (auto* res = std::get_if<Response>(&reply)) {
      // An answer queued from the first call, before the library has seen the end of the request, makes it
      // refuse any further request on the connection ("Connection: close"); a request without a body gets
      // its answer on the next call instead, so the connection is kept alive.
      if (req.has_body && !drain_before_answer(req, *res)) return answer_early(connection, exchange, std::move(*res));
      reply = std::make_unique<DeferredAnswer>(std::move(*res));
    }
    exchange.reader = std::move(std::get<std::unique_ptr<BodyReader>>(reply));
    return MHD_YES;
  }

  MHD_Result take_body(MHD_Connection* connection, Exchange& exchange, std::string_view data) {
    if (!exchange.refused) {
      if (!exchange.reader->feed(data)) exchange.refused = true;
      return MHD_YES;
    }
    exchange.drained += data.size();
    if (exchange.drained <= k_drain_limit) return MHD_YES;
    // Enough of a refused body has been thrown away: the answer goes now, and the connection is closed after
    // it (gently: the client, still sending, gets to read it).
    Response res = exchange.failed ? refusal(500, "internal error") : exchange.reader->finish();
    exchange.reader.reset();
    exchange.answered = true;
    exchange.answered_past_library = true;
    exchange.drained = 0;
    bool sent = send_past_library(connection, tls, res);
    if (log_requests)
      std::fprintf(stderr, "%s %s %d%s\n", log_safe(exchange.method).c_str(), log_safe(exchange.path).c_str(),
                   res.status, sent ? "" : " (not sent: the connection was not ready for it)");
    return sent ? MHD_YES : MHD_NO;
  }

  static MHD_Result on_request(void* cls, MHD_Connection* connection, const char*, const char* method,
                               const char* version, const char* upload_data, size_t* upload_data_size, void** context) {
    auto* self = static_cast<State*>(cls);
    auto* exchange = static_cast<Exchange*>(*context);
    t_ending_on_purpose = false;
    if (exchange == nullptr) return MHD_NO; // every request passes on_request_line first
    if (exchange->answered) {
      // What still comes of a body answered before its end is read and dropped, so that the client, still
      // sending, is not reset before it has read the answer; it stops once it has. The end of the body, or
      // the second bound, ends the connection (an answer past the library cannot be followed by another).
      exchange->drained += *upload_data_size;
      bool more = *upload_data_size > 0 && exchange->drained <= k_drain_after_answer;
      *upload_data_size = 0;
      if (more || !exchange->answered_past_library) return MHD_YES;
      t_ending_on_purpose = true;
      return MHD_NO;
    }
    if (exchange->started && !exchange->held && exchange->reader == nullptr && !exchange->failed) return MHD_NO;
    bool in_body = false;
    try {
      if (!exchange->started) {
        exchange->started = true;
        self->begin_exchange(connection, *exchange, method, version);
        return self->decide(connection, *exchange);
      }
      if (exchange->held) {
        // Back after a while: decided again, on this call, which may already carry the body's first piece.
        exchange->held = false;
        MHD_Result decided = self->decide(connection, *exchange);
        if (decided == MHD_NO || exchange->held) return decided;
        if (exchange->answered) {
          *upload_data_size = 0;
          return decided;
        }
        if (*upload_data_size == 0 && exchange->request.has_body) return MHD_YES;
      }
      if (*upload_data_size > 0) {
        in_body = true;
        std::string_view data(upload_data, *upload_data_size);
        *upload_data_size = 0;
        return self->take_body(connection, *exchange, data);
      }
      self->body_arrived(connection);
      Response res = exchange->failed ? refusal(500, "internal error") : exchange->reader->finish();
      // What the reader holds (an upload refused midway) is gone before the client reads the answer.
      exchange->reader.reset();
      return self->answer(connection, *exchange, std::move(res));
    } catch (...) {
      // Before or after the body the answer goes at once; within it, only once the body has been read.
      exchange->failed = true;
      exchange->refused = true;
      exchange->held = false;
      if (!in_body) return self->answer(connection, *exchange, refusal(500, "internal error"));
      return MHD_YES;
    }
  }

  static void* on_request_line(void* cls, const char* uri, MHD_Connection*) {
    (void)cls;
    auto* exchange = new (std::nothrow) Exchange;
    if (exchange != nullptr) exchange->target = uri;
    return exchange;
  }

  static void on_request_end(void* cls, MHD_Connection* connection, void** context, MHD_RequestTerminationCode code) {
    auto* self = static_cast<State*>(cls);
    std::unique_ptr<Exchange> exchange(static_cast<Exchange*>(*context));
    *context = nullptr;
    if (exchange && exchange->started && !exchange->answered) {
      std::string method = std::move(exchange->method), path = std::move(exchange->path);
      // What the request held (an upload in progress) is gone before the line says the request ended.
      exchange.reset();
      if (self->log_requests)
        std::fprintf(stderr, "%s %s ended without an answer (%s)\n", log_safe(method).c_str(), log_safe(path).c_str(),
                     termination_reason(code));
    }
    // A kept-alive connection now waits for its next head, under the same deadline.
    self->await_head(connection);
  }

  static void on_connection(void* cls, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<State*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      const MHD_ConnectionInfo* fd = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      const MHD_ConnectionInfo* from = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
      self->watch(connection, fd != nullptr ? fd->connect_fd : -1,
                  from != nullptr ? address_text(from->client_addr) : std::string());
    } else {
      self->forget(connection);
    }
  }

  static void on_library_message(void* cls, const char* format, va_list args) {
    if (std::exchange(t_ending_on_purpose, false) || !static_cast<State*>(cls)->log_requests) return;
    // One write per message, so that the messages of several threads do not run into each other.
    char text[1024];
    int n = std::vsnprintf(text, sizeof text, format, args);
    if (n < 0) return;
    std::string_view message(text, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof text - 1));
    while (message.ends_with('\n'))
      message.remove_suffix(1);
    std::fputs(("cvk-devserver: " + log_safe(message) + "\n").c_str(), stderr);
  }
};

namespace {

// A listening socket on `host` and `port`; an error naming the address.
Result<Fd> listen_on(const std::string& host, int port, int& family, int& bound_port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) return fail("cannot listen on " + host + " port " + service + ": " + ::gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
  Error last("no address");
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    Fd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd) {
      last = last_system_error();
      continue;
    }
    int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (a->ai_family == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    // A connection is taken from the system's queue once its client has sent something (or after a while):
    // one that only holds a connection open stays out of the server's limits meanwhile, and a client that
    // takes its time before its first byte (loading its trusted certificates) cannot be made to lose its
    // connection to such ones while it does.
    int defer = k_defer_accept_seconds;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer, sizeof defer);
    if (::bind(fd.get(), a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
      last = last_system_error();
      continue;
    }
    sockaddr_storage local{};
    socklen_t size = sizeof local;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &size);
    bound_port = ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                                   : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    family = a->ai_family;
    return fd;
  }
  return fail_wrapped("cannot listen on " + host + " port " + service, std::move(last));
}

} // namespace

Result<std::unique_ptr<HttpServer>> HttpServer::listen(const HttpOptions& options) {
  auto state = std::make_unique<State>();
  state->log_requests = options.log_requests;
  int family = AF_INET;
  int port = 0;
  CVK_TRY_ASSIGN(Fd listener, listen_on(options.host, options.port, family, port));
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(state), std::move(listener), family, port));
}

HttpServer::HttpServer(std::unique_ptr<State> state, Fd listener, int family, int port)
    : m_state(std::move(state)), m_listener(std::move(listener)), m_family(family), m_port(port) {}

Status HttpServer::serve(Handler handler, std::optional<TlsIdentity> tls) {
  State& state = *m_state;
  state.handler = std::move(handler);
  if (tls) {
    state.tls = true;
    state.certificate_pem = std::move(tls->certificate_pem);
    state.key_pem = std::move(tls->private_key_pem);
  }
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ERROR_LOG | MHD_ALLOW_SUSPEND_RESUME;
  if (m_family == AF_INET6) flags |= MHD_USE_IPv6;
  if (state.tls) flags |= MHD_USE_TLS;
  auto item = [](MHD_OPTION option, intptr_t value, void* ptr = nullptr) { return MHD_OptionItem{option, value, ptr}; };
  void* self = &state;
  state.capacity = connection_capacity();
  // The logger first, so that the library's messages about the other options go through it too.
  std::vector<MHD_OptionItem> items = {
      item(MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&State::on_library_message), self),
      item(MHD_OPTION_LISTEN_SOCKET, m_listener.get()),
      item(MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(k_connection_memory)),
      item(MHD_OPTION_THREAD_POOL_SIZE, serving_threads()),
      // The limits per client and in all are kept by the state (closing idle connections to make room).
      item(MHD_OPTION_CONNECTION_LIMIT, state.capacity + k_connection_slack),
      item(MHD_OPTION_CONNECTION_TIMEOUT, k_idle_timeout_seconds),
      item(MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&State::on_request_line), self),
      item(MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&State::on_request_end), self),
      item(MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&State::on_connection), self),
  };
  if (state.tls) {
    items.push_back(item(MHD_OPTION_HTTPS_MEM_CERT, 0, state.certificate_pem.data()));
    items.push_back(item(MHD_OPTION_HTTPS_MEM_KEY, 0, state.key_pem.data()));
  }
  items.push_back(item(MHD_OPTION_END, 0));

  state.reaper = std::thread([&state] { state.reap(); });
  state.daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &State::on_request, self, MHD_OPTION_ARRAY, items.data(),
                                  MHD_OPTION_END);
  if (state.daemon == nullptr) {
    state.stop_reaper();
    return fail(state.tls ? "cannot start the HTTPS server: the TLS certificate or key was refused"
                          : "cannot start the HTTP server");
  }
  m_listener.release(); // the server closes it when it stops
  return {};
}

HttpServer::~HttpServer() {
  if (m_state->daemon != nullptr) {
    // The library must not be stopped while a connection is suspended: the reaper (which resumes put-off
    // requests) ends first, then every request still put off is resumed, to be answered 503.
    m_state->stop_reaper();
    m_state->release_holds();
    MHD_stop_daemon(m_state->daemon);
  }
}

} // namespace cvk::devserver
