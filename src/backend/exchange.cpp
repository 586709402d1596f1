#include "backend/exchange.hpp"

#include "backend/curl_library.hpp"
#include "backend/encoding.hpp"
#include "backend/multipart.hpp"
#include "backend/trusted_roots.hpp"
#include "util/handle.hpp"
#include "util/text.hpp"

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

namespace cvk::backend {

void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

constexpr std::string_view k_user_agent = "cvk-" CVK_VERSION;
constexpr std::size_t k_max_reply_bytes = 10 * 1024 * 1024;
constexpr long k_connect_timeout_seconds = 30;
// What a transfer must move within each stall limit.
constexpr curl_off_t k_least_bytes_per_stall_limit = 1024;
// Large enough that a fast link is not held back by the number of read calls, small enough for several transfers
// at once.
constexpr long k_upload_buffer_bytes = 256 * 1024;

using CurlSlist = Handle<curl_slist, curl_slist_free_all>;
using CurlUrl = Handle<CURLU, curl_url_cleanup>;
using CurlText = Handle<char, curl_free>;

// One part of a parsed URL, or "" when it has none.
std::string url_part(CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, 0) != CURLUE_OK) return {};
  CurlText text(raw);
  return text.get();
}

std::string_view failure_kind(CURLcode code, bool through_proxy, long connect_code, long proxy_error) {
  if (through_proxy && connect_code == 407) return "Provided proxy credentials are incorrect";
  if (through_proxy && connect_code != 0 && (connect_code < 200 || connect_code > 299)) {
    return "Proxy failed to connect";
  }
  switch (code) {
  case CURLE_URL_MALFORMAT:
    return "Bad URL";
  case CURLE_UNSUPPORTED_PROTOCOL:
    return "Unknown Scheme";
  case CURLE_COULDNT_RESOLVE_HOST:
    return "Dns Failed";
  case CURLE_COULDNT_RESOLVE_PROXY:
    return "Proxy failed to connect";
  case CURLE_PROXY:
    if (proxy_error == CURLPX_USER_REJECTED || proxy_error == CURLPX_IDENTD || proxy_error == CURLPX_IDENTD_DIFFER ||
        proxy_error == CURLPX_NO_AUTH) {
      return "Provided proxy credentials are incorrect";
    }
    return "Proxy failed to connect";
  case CURLE_COULDNT_CONNECT:
    return through_proxy ? "Proxy failed to connect" : "Connection Failed";
  case CURLE_OPERATION_TIMEDOUT:
  case CURLE_SSL_CONNECT_ERROR:
  case CURLE_PEER_FAILED_VERIFICATION:
  case CURLE_SSL_CACERT_BADFILE:
  case CURLE_SSL_CERTPROBLEM:
  case CURLE_SSL_CIPHER:
  case CURLE_SSL_ISSUER_ERROR:
  case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
  case CURLE_SSL_INVALIDCERTSTATUS:
    return "Connection Failed";
  case CURLE_WEIRD_SERVER_REPLY:
    return "Bad Status";
  case CURLE_BAD_CONTENT_ENCODING:
    return "Bad Header";
  default:
    return "Network Error";
  }
}

// "Retry-After" as a delay: a number of seconds, or an HTTP date (from now); nothing when it is neither.
std::optional<std::chrono::seconds> retry_after_delay(std::string_view value) {
  value = trim_ascii(value);
  long long seconds = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (ec == std::errc() && end == value.data() + value.size() && seconds >= 0) return std::chrono::seconds(seconds);
  const std::string text(value);
  const time_t when = curl_getdate(text.c_str(), nullptr);
  if (when < 0) return std::nullopt;
  return std::chrono::seconds(std::max<long long>(0, static_cast<long long>(when - std::time(nullptr))));
}

// One request on one curl handle. Not movable: curl keeps pointers to the members (error buffer, callbacks'
// user data, header list, body texts) until the transfer is over.
class CurlExchange final : public Exchange {
public:
  CurlExchange(CURL* handle, const HopRequest& request) : m_handle(handle), m_request(request) {}
  CurlExchange(const CurlExchange&) = delete;
  CurlExchange& operator=(const CurlExchange&) = delete;

  Status set_up();
  Result<Hop> finish(int curl_code) override;
  bool failure_may_pass() const override { return m_may_pass; }
  bool paused() const override { return m_paused; }
  void resume() override;
  std::uint64_t payload_bytes() const override;

private:
  void set_up_transfer();
  Status set_up_tls();
  void set_up_proxy();
  std::vector<std::string> set_up_headers();
  void set_up_body(std::vector<std::string>& lines);
  Status install_headers(const std::vector<std::string>& lines);
  Error failure(CURLcode code) const;
  // What to add to a certificate that did not verify when trusting its issuer would have helped: the setting.
  std::string private_ca_hint() const;
  bool may_pass(CURLcode code) const;
  bool has_header(std::string_view name) const;
  // Whether the transfer may go on: false once less than 1 KiB has moved within the stall limit.
  bool still_moving(curl_off_t moved);

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user);
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user);
  static std::size_t on_upload(char* buffer, std::size_t size, std::size_t count, void* user);
  static int on_seek(void* user, curl_off_t offset, int origin);
  static int on_progress(void* user, curl_off_t download_total, curl_off_t downloaded, curl_off_t upload_total,
                         curl_off_t uploaded);

  CURL* m_handle;
  const HopRequest m_request;
  char m_error_buffer[CURL_ERROR_SIZE] = {};
  curl_blob m_roots_blob{};
  std::string m_proxy_url;
  std::string m_form_text;
  CurlSlist m_header_list;

  std::string m_body;
  bool m_too_big = false;
  std::optional<std::string> m_location;
  std::optional<std::chrono::seconds> m_retry_after;
  std::optional<Error> m_upload_error;
  bool m_sink_stopped = false;
  bool m_paused = false;
  std::uint64_t m_sink_bytes = 0;
  bool m_may_pass = false;

  curl_off_t m_header_bytes = 0;
  // The stall clock: when the current window began and the bytes moved by then (-1 before the first look).
  std::chrono::steady_clock::time_point m_window_start;
  curl_off_t m_window_bytes = -1;
  curl_off_t m_stalled_bytes = 0; // what the window that stalled moved
  bool m_stalled = false;
};

Status CurlExchange::set_up() {
  const TargetUrl& url = *m_request.url;
  if (url.scheme != "http" && url.scheme != "https") {
    return fail(url.shown + ": Unknown Scheme: unknown scheme '" + url.scheme + "'");
  }
  set_up_transfer();
  CVK_TRY(set_up_tls());
  set_up_proxy();
  std::vector<std::string> lines = set_up_headers();
  set_up_body(lines);
  return install_headers(lines);
}

Result<Hop> CurlExchange::finish(int curl_code) {
  auto rc = static_cast<CURLcode>(curl_code);
  long status = 0;
  curl_easy_getinfo(m_handle, CURLINFO_RESPONSE_CODE, &status);
  if (rc == CURLE_WRITE_ERROR && m_too_big) rc = CURLE_OK;
  if (rc == CURLE_WRITE_ERROR && m_sink_stopped) return fail(m_request.url->shown + ": the reply was not taken");
  if (rc != CURLE_OK) {
    m_may_pass = may_pass(rc);
    return fail(failure(rc));
  }
  return Hop{status, std::move(m_body), m_too_big, std::move(m_location), m_retry_after};
}

void CurlExchange::resume() {
  if (!m_paused) return;
  m_paused = false;
  // The wait was the reader's, not the network's: the stall clock starts again.
  m_window_start = std::chrono::steady_clock::now();
  // curl may hand over the piece it kept at once, from inside this call.
  curl_easy_pause(m_handle, CURLPAUSE_CONT);
}

std::uint64_t CurlExchange::payload_bytes() const {
  return m_request.upload != nullptr ? m_request.upload->file_bytes_read() : m_sink_bytes;
}

void CurlExchange::set_up_transfer() {
  CURL* h = m_handle;
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, m_error_buffer);
  curl_easy_setopt(h, CURLOPT_URL, m_request.url->text.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, k_connect_timeout_seconds);
  // Over TLS, a backend that speaks HTTP/2 carries the transfers that start once its connection is up on that one
  // connection. (Transfers do not wait for a connection that may turn out to speak it: against a server that
  // closes each connection after its reply they would wait for one another.) HTTP/1.1 where HTTP/2 was measured to
  // lose: through a proxy's tunnel each HTTP/2 exchange of small frames waits about 40 ms (a GET takes 47 ms against
  // 5 ms), and a body moves at about 1.4 MB/s with a core spinning (200 MiB in 143 s against 0.3 s); and a request
  // with a body spins a core while a slow server's flow-control window is shut, where HTTP/1.1 sends as fast and
  // waits on the socket. (Their connections cost a TLS handshake each, once per session.)
  const bool has_body = *m_request.method != "HEAD" && !std::holds_alternative<NoBody>(*m_request.body);
  const bool http_1_1 = has_body || m_request.proxy->has_value();
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION,
                   static_cast<long>(http_1_1 ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
  if (m_request.stall_seconds > 0) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
}

Status CurlExchange::set_up_tls() {
  CURL* h = m_handle;
  // Only the given roots are trusted; the system's store is never read.
  const std::string& roots = *m_request.roots;
  m_roots_blob = curl_blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  if (curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &m_roots_blob) != CURLE_OK) {
    return fail(m_request.url->shown +
                ": Connection Failed: the TLS library cannot load the built-in certificate authorities");
  }
  curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_PROXY_CAINFO_BLOB, &m_roots_blob);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  return {};
}

void CurlExchange::set_up_proxy() {
  CURL* h = m_handle;
  // The proxy was chosen by the caller; curl's own reading of the environment (and of no_proxy) is off.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  const std::optional<ProxyConfig>& proxy = *m_request.proxy;
  if (!proxy) {
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    return;
  }
  long type = CURLPROXY_HTTP;
  std::string scheme = "http";
  switch (proxy->kind) {
  case ProxyConfig::Kind::http:
    break;
  case ProxyConfig::Kind::socks4:
    type = CURLPROXY_SOCKS4;
    scheme = "socks4";
    break;
  case ProxyConfig::Kind::socks4a:
    type = CURLPROXY_SOCKS4A;
    scheme = "socks4a";
    break;
  case ProxyConfig::Kind::socks5:
    type = CURLPROXY_SOCKS5_HOSTNAME;
    scheme = "socks5h";
    break;
  }
  // The credentials go separately, so that the proxy URL curl holds carries none.
  m_proxy_url = scheme + "://" + proxy->host + ":" + std::to_string(proxy->port);
  curl_easy_setopt(h, CURLOPT_PROXY, m_proxy_url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXYTYPE, type);
  if (proxy->kind == ProxyConfig::Kind::http) {
    curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  }
  if (proxy->user) {
    curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, proxy->user->c_str());
    curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, proxy->password.value_or("").c_str());
    curl_easy_setopt(h, CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_BASIC));
  }
}

bool CurlExchange::has_header(std::string_view name) const {
  return std::any_of(m_request.headers->begin(), m_request.headers->end(),
                     [&](const auto& header) { return equals_ignore_case(header.first, name); });
}

std::vector<std::string> CurlExchange::set_up_headers() {
  std::vector<std::string> lines;
  lines.push_back("User-Agent: " + std::string(k_user_agent));
  lines.push_back("Accept: */*");
  if (!has_header("range")) {
    // Offer gzip through our own lower-case header; naming the encoding to curl as well makes it decode
    // the reply (it sends no header of its own while ours is there).
    curl_easy_setopt(m_handle, CURLOPT_ACCEPT_ENCODING, "gzip");
    if (!has_header("accept-encoding")) lines.push_back("accept-encoding: gzip");
  }
  for (const auto& [name, value] : *m_request.headers)
    lines.push_back(name + ": " + value);
  return lines;
}

void CurlExchange::set_up_body(std::vector<std::string>& lines) {
  CURL* h = m_handle;
  const std::string& method = *m_request.method;
  const Body& body = *m_request.body;
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (std::holds_alternative<NoBody>(body)) {
    if (method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
  } else {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (const auto* raw = std::get_if<RawBody>(&body)) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(raw->bytes.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, raw->bytes.data());
      if (!has_header("content-type")) lines.push_back("Content-Type:"); // no default type for raw bytes
    } else if (const auto* form = std::get_if<FormBody>(&body)) {
      m_form_text = form_encode(form->pairs);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(m_form_text.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, m_form_text.data());
      if (!has_header("content-type")) lines.push_back("Content-Type: application/x-www-form-urlencoded");
    } else if (std::holds_alternative<MultipartBody>(body) && m_request.upload != nullptr) {
      std::erase_if(lines, [](const std::string& line) { return starts_with_ignore_case(line, "content-type:"); });
      lines.push_back("Content-Type: multipart/form-data; boundary=" + m_request.upload->boundary());
      // The length is not announced: over HTTP/1.1 curl sends the body chunked (and says so in a header of its
      // own), over HTTP/2 in frames, where a chunked coding has no place.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
      curl_easy_setopt(h, CURLOPT_READFUNCTION, on_upload);
      curl_easy_setopt(h, CURLOPT_READDATA, this);
      curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, on_seek);
      curl_easy_setopt(h, CURLOPT_SEEKDATA, this);
      curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, k_upload_buffer_bytes);
    }
  }
  lines.push_back("Expect:");
}

Status CurlExchange::install_headers(const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    curl_slist* extended = curl_slist_append(m_header_list.get(), line.c_str());
    if (extended == nullptr) return fail(m_request.url->shown + ": Network Error: out of memory");
    (void)m_header_list.release();
    m_header_list.reset(extended);
  }
  curl_easy_setopt(m_handle, CURLOPT_HTTPHEADER, m_header_list.get());
  return {};
}

Error CurlExchange::failure(CURLcode code) const {
  const std::string& shown = m_request.url->shown;
  if (code == CURLE_ABORTED_BY_CALLBACK && m_upload_error) {
    // Bytes that are not the payload's are reported as they are: the payload is named and nothing network-related
    // went wrong.
    if (m_request.upload != nullptr && m_request.upload->bytes_differ()) return *m_upload_error;
    return Error(shown + ": Network Error: " + m_upload_error->message());
  }
  if (code == CURLE_ABORTED_BY_CALLBACK && m_stalled) {
    const std::string seconds = std::to_string(m_request.stall_seconds) + " seconds (CORVANE_STALL_SECONDS)";
    // curl counts a header line only once it is whole: a head that trickles in moves bytes that no count shows,
    // so a window that counted none is not told as silence.
    if (m_stalled_bytes == 0) return Error(shown + ": Network Error: less than 1 KiB sent or received in " + seconds);
    return Error(shown + ": Network Error: only " + std::to_string(m_stalled_bytes) +
                 " bytes sent or received, less than 1 KiB, in " + seconds);
  }
  long connect_code = 0;
  long proxy_error = 0;
  curl_easy_getinfo(m_handle, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  curl_easy_getinfo(m_handle, CURLINFO_PROXY_ERROR, &proxy_error);
  // The buffer holds the first message of the transfer, which may be a note curl went on from (a socket whose peer
  // address could not be read because the peer had closed it already) rather than the failure itself.
  const std::string_view noted(m_error_buffer);
  const bool note_only = noted.starts_with("getpeername() failed") || noted.starts_with("getsockname() failed");
  std::string detail = scrub_credentials(!noted.empty() && !note_only ? std::string(noted) : curl_easy_strerror(code));
  if (code == CURLE_PEER_FAILED_VERIFICATION) detail += private_ca_hint();
  return Error(shown + ": " + std::string(failure_kind(code, m_request.proxy->has_value(), connect_code, proxy_error)) +
               ": " + detail);
}

std::string CurlExchange::private_ca_hint() const {
  // Only a chain that ends in a CA nobody trusts here: an expired certificate or another host name is no matter
  // of roots.
  long result = X509_V_OK;
  curl_easy_getinfo(m_handle, CURLINFO_SSL_VERIFYRESULT, &result);
  switch (result) {
  case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
  case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
  case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
  case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
  case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    break;
  default:
    return {};
  }
  if (has_extra_roots(*m_request.roots)) return " (CORVANE_CA_BUNDLE does not hold the CA that issued it)";
  return " (for a private CA, set CORVANE_CA_BUNDLE)";
}

bool CurlExchange::may_pass(CURLcode code) const {
  switch (code) {
  case CURLE_COULDNT_CONNECT: // refused, or nobody answered in time
  case CURLE_SEND_ERROR:      // the connection was reset or closed while sending
  case CURLE_RECV_ERROR:      // or while receiving
  case CURLE_GOT_NOTHING:     // closed without a reply
  case CURLE_PARTIAL_FILE:    // closed before the whole reply
  case CURLE_HTTP2_STREAM:    // over HTTP/2, the stream reset by the server (what a close is over HTTP/1.1)
  case CURLE_OPERATION_TIMEDOUT:
    return true;
  case CURLE_ABORTED_BY_CALLBACK:
    return m_stalled;
  case CURLE_SSL_CONNECT_ERROR: {
    // A handshake cut short by a reset or by the server closing the connection ("SSL_ERROR_SYSCALL": the
    // connection ended under the TLS library), unlike one that failed on its own terms (an alert, no common
    // protocol).
    long os_error = 0;
    curl_easy_getinfo(m_handle, CURLINFO_OS_ERRNO, &os_error);
    return os_error == ECONNRESET ||
           std::string_view(m_error_buffer).find("SSL_ERROR_SYSCALL") != std::string_view::npos;
  }
  default:
    return false;
  }
}

bool CurlExchange::still_moving(curl_off_t moved) {
  const auto now = std::chrono::steady_clock::now();
  // The clock starts once the connection is up: connecting has its own time limit. A transfer that waits for its
  // reader is not stalled either. Each window of the stall limit must move 1 KiB: a server that sends a byte every
  // few seconds would otherwise hold the transfer forever. (A count that went down is a transfer started over.)
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(m_handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  if (pretransfer == 0 || m_paused || m_window_bytes < 0 || moved < m_window_bytes ||
      moved - m_window_bytes >= k_least_bytes_per_stall_limit) {
    m_window_bytes = moved;
    m_window_start = now;
    return true;
  }
  if (now - m_window_start < std::chrono::seconds(m_request.stall_seconds)) return true;
  m_stalled = true;
  m_stalled_bytes = moved - m_window_bytes;
  return false;
}

std::size_t CurlExchange::on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* self = static_cast<CurlExchange*>(user);
  std::size_t n = size * count;
  if (self->m_request.sink != nullptr) {
    long status = 0;
    curl_easy_getinfo(self->m_handle, CURLINFO_RESPONSE_CODE, &status);
    // Only the body of the reply that is taken streams; redirects and refusals are read as usual.
    if (status >= 200 && status <= 299) {
      switch (self->m_request.sink->take(std::string_view(data, n))) {
      case ReplySink::Take::taken:
        self->m_sink_bytes += n;
        return n;
      case ReplySink::Take::full:
        self->m_paused = true;
        return CURL_WRITEFUNC_PAUSE;
      case ReplySink::Take::stop:
        self->m_sink_stopped = true;
        return 0;
      }
    }
  }
  if (self->m_body.size() + n > k_max_reply_bytes) {
    // Stop the transfer instead of buffering an unbounded reply.
    self->m_too_big = true;
    return 0;
  }
  self->m_body.append(data, n);
  return n;
}

std::size_t CurlExchange::on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* self = static_cast<CurlExchange*>(user);
  std::size_t n = size * count;
  self->m_header_bytes += static_cast<curl_off_t>(n);
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new header block (after an interim 1xx reply) replaces what came before.
    self->m_location.reset();
    self->m_retry_after.reset();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim_ascii(line.substr(colon + 1));
    if (equals_ignore_case(name, "location")) {
      self->m_location = std::string(value);
    } else if (equals_ignore_case(name, "retry-after")) {
      self->m_retry_after = retry_after_delay(value);
    }
  }
  return n;
}

std::size_t CurlExchange::on_upload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* self = static_cast<CurlExchange*>(user);
  auto n = self->m_request.upload->read(buffer, size * count);
  if (!n) {
    self->m_upload_error = n.error();
    return CURL_READFUNC_ABORT;
  }
  return *n;
}

int CurlExchange::on_seek(void* user, curl_off_t offset, int origin) {
  // curl sends the body again from its start when a reused connection turned out to be closed.
  auto* self = static_cast<CurlExchange*>(user);
  if (offset != 0 || origin != SEEK_SET || !self->m_request.upload->rewind()) return CURL_SEEKFUNC_CANTSEEK;
  return CURL_SEEKFUNC_OK;
}

int CurlExchange::on_progress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  auto* self = static_cast<CurlExchange*>(user);
  return self->still_moving(downloaded + uploaded + self->m_header_bytes) ? 0 : 1;
}

} // namespace

Result<TargetUrl> parse_url(const std::string& text, const TargetUrl* base) {
  if (auto problem = curl_library_problem()) return fail(*problem);
  // The parser reads a C string: a NUL would end the URL early, and another resource would be asked for.
  if (text.find('\0') != std::string::npos) return fail("Bad URL: the URL holds a NUL character");
  ensure_curl_initialised();
  CurlUrl url(curl_url());
  if (!url) return fail("Bad URL: out of memory");
  if (base != nullptr) {
    if (curl_url_set(url.get(), CURLUPART_URL, base->text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
      return fail("Bad URL: " + base->shown);
    }
  } else if (text.find("://") == std::string::npos) {
    return fail("Bad URL: relative URL without a base");
  }
  CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return fail(std::string("Bad URL: ") + curl_url_strerror(rc));
  TargetUrl target;
  target.text = url_part(url.get(), CURLUPART_URL);
  if (target.text.empty()) return fail("Bad URL: the URL cannot be read back");
  target.shown = without_credentials(target.text);
  target.scheme = ascii_lower(url_part(url.get(), CURLUPART_SCHEME));
  target.host = url_part(url.get(), CURLUPART_HOST);
  char* port = nullptr;
  if (curl_url_get(url.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    CurlText owned(port);
    target.port = owned.get();
  }
  return target;
}

Result<std::unique_ptr<Exchange>> Exchange::set_up(void* curl_handle, const HopRequest& request) {
  auto exchange = std::make_unique<CurlExchange>(static_cast<CURL*>(curl_handle), request);
  CVK_TRY(exchange->set_up());
  return std::unique_ptr<Exchange>(std::move(exchange));
}

} // namespace cvk::backend
