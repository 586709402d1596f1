#include "backend/client.hpp"

#include "backend/ca_bundle.hpp"
#include "util/files.hpp"
#include "util/progress.hpp"
#include "util/text.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/random.h>
#include <sys/stat.h>

namespace cvk::backend {

namespace {

constexpr std::string_view k_default_base_url = "https://api.corvane.io";
constexpr std::string_view k_user_agent = "cvk-" CVK_VERSION;
constexpr std::size_t k_max_reply_bytes = 10 * 1024 * 1024;
constexpr int k_max_redirects = 4;
constexpr long k_connect_timeout_seconds = 30;

struct CurlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlSlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_alnum(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

void append_percent(std::string& out, unsigned char c) {
  static constexpr char k_hex[] = "0123456789ABCDEF";
  out += '%';
  out += k_hex[c >> 4];
  out += k_hex[c & 0x0F];
}

std::string form_encode_text(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      append_percent(out, c);
    }
  }
  return out;
}

// Random characters from A-Z a-z 0-9 for the multipart boundary.
std::string random_boundary() {
  static constexpr std::string_view k_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::array<unsigned char, 16> random{};
  std::size_t filled = 0;
  while (filled < random.size()) {
    ssize_t n = ::getrandom(random.data() + filled, random.size() - filled, 0);
    if (n > 0) filled += static_cast<std::size_t>(n);
    // getrandom only fails with EINTR here; the boundary needs no cryptographic strength anyway.
  }
  std::string out;
  for (unsigned char r : random) out += k_alphabet[r % k_alphabet.size()];
  return out;
}

// ---------------------------------------------------------------------------------------------------------
// Multipart body, streamed from disk.

class MultipartStream {
public:
  // Open every file of `body` and lay out the parts; "Error writing field \"<name>\": <error>" when a file
  // cannot be opened.
  static Result<std::unique_ptr<MultipartStream>> open(const MultipartBody& body, std::string boundary) {
    auto stream = std::unique_ptr<MultipartStream>(new MultipartStream());
    const std::string delimiter = "\r\n--" + boundary;
    // Text fields come first in the order given, then the file fields, last given first.
    for (const auto& field : body.fields) {
      if (const auto* text = std::get_if<std::string>(&field.value)) {
        stream->add_text(delimiter + "\r\nContent-Disposition: form-data; name=\"" + field.name + "\"\r\n\r\n" +
                         *text);
      }
    }
    for (auto it = body.fields.rbegin(); it != body.fields.rend(); ++it) {
      const auto* path = std::get_if<std::filesystem::path>(&it->value);
      if (path == nullptr) continue;
      auto fd = open_file(*path, O_RDONLY);
      if (!fd) return fail_wrapped_field(it->name, fd.error());
      // A directory opens but cannot be read: refuse it now rather than send a truncated body.
      struct stat info {};
      if (::fstat(fd->get(), &info) != 0) return fail_wrapped_field(it->name, last_system_error());
      if (S_ISDIR(info.st_mode)) return fail_wrapped_field(it->name, system_error(EISDIR));
      std::string head = delimiter + "\r\nContent-Disposition: form-data; name=\"" + it->name + "\"";
      const std::string file_name = it->file_name.value_or(path->filename().native());
      if (!file_name.empty() && file_name != "." && file_name != ".." && is_valid_utf8(file_name)) {
        head += "; filename=\"" + file_name + "\"";
      }
      head += "\r\nContent-Type: ";
      head += media_type_for(it->file_name ? std::filesystem::path(*it->file_name) : *path);
      head += "\r\n\r\n";
      stream->add_text(std::move(head));
      stream->m_segments.push_back(Segment{{}, std::move(*fd), path->native()});
      stream->m_file_bytes += static_cast<std::uint64_t>(info.st_size);
      if (stream->m_label.empty()) stream->m_label = "Uploading " + lossy_path(path->filename());
    }
    stream->add_text(delimiter + "--");
    if (stream->m_file_bytes > 0) stream->m_progress = std::make_unique<Progress>(stream->m_label, stream->m_file_bytes);
    return stream;
  }

  // Fill `buffer` with the next bytes of the body; 0 at the end; the system's error when a file read fails.
  Result<std::size_t> read(char* buffer, std::size_t size) {
    std::size_t filled = 0;
    while (filled < size && m_index < m_segments.size()) {
      Segment& segment = m_segments[m_index];
      if (!segment.fd) {
        std::size_t n = std::min(size - filled, segment.text.size() - m_offset);
        std::memcpy(buffer + filled, segment.text.data() + m_offset, n);
        filled += n;
        m_offset += n;
        if (m_offset == segment.text.size()) next_segment();
      } else {
        auto n = read_some(segment.fd.get(), buffer + filled, size - filled);
        if (!n) return fail("error reading " + debug_quoted(lossy_utf8(segment.file)) + ": " + n.error().message());
        if (*n == 0) {
          next_segment();
        } else {
          filled += *n;
          if (m_progress) m_progress->advance(*n);
        }
      }
    }
    return filled;
  }

private:
  struct Segment {
    std::string text; // used when `fd` is closed
    Fd fd;
    std::string file;
  };

  MultipartStream() = default;

  static std::unexpected<Error> fail_wrapped_field(const std::string& name, const Error& error) {
    return fail("Error writing field \"" + name + "\": " + error.message());
  }

  void add_text(std::string text) { m_segments.push_back(Segment{std::move(text), Fd(), {}}); }

  void next_segment() {
    m_segments[m_index].fd = Fd(); // a file is closed as soon as it has been sent
    ++m_index;
    m_offset = 0;
  }

  std::vector<Segment> m_segments;
  std::size_t m_index = 0;
  std::size_t m_offset = 0;
  std::uint64_t m_file_bytes = 0;
  std::string m_label;
  std::unique_ptr<Progress> m_progress; // erased when the body is done with
};

// ---------------------------------------------------------------------------------------------------------
// One HTTP exchange.

struct ParsedUrl {
  std::string text;   // the normalised URL
  std::string scheme; // lower case
};

Result<ParsedUrl> parse_url(const std::string& text, const std::string* base = nullptr) {
  ensure_curl_initialised();
  CurlUrl url(curl_url());
  if (!url) return fail("Bad URL: out of memory");
  if (base != nullptr) {
    if (curl_url_set(url.get(), CURLUPART_URL, base->c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
      return fail("Bad URL: " + *base);
    }
  } else if (text.find("://") == std::string::npos) {
    return fail("Bad URL: relative URL without a base");
  }
  CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return fail(std::string("Bad URL: ") + curl_url_strerror(rc));
  char* raw = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &raw, 0) != CURLUE_OK) return fail("Bad URL: " + text);
  CurlText full(raw);
  raw = nullptr;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &raw, 0) != CURLUE_OK) return fail("Bad URL: " + text);
  CurlText scheme(raw);
  return ParsedUrl{full.get(), lower(scheme.get())};
}

struct Exchange {
  std::string body;
  bool too_big = false;
  std::optional<std::string> location;
  MultipartStream* upload = nullptr;
  std::optional<Error> upload_error;
  char error_buffer[CURL_ERROR_SIZE] = {};
};

extern "C" std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  std::size_t n = size * count;
  if (exchange->body.size() + n > k_max_reply_bytes) {
    // Stop the transfer instead of buffering an unbounded reply.
    exchange->too_big = true;
    return 0;
  }
  exchange->body.append(data, n);
  return n;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

extern "C" std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new header block (after an interim 1xx reply) replaces what came before.
    exchange->location.reset();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    if (equals_ignore_case(line.substr(0, colon), "location")) {
      exchange->location = std::string(trim(line.substr(colon + 1)));
    }
  }
  return n;
}

extern "C" std::size_t on_upload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  auto n = exchange->upload->read(buffer, size * count);
  if (!n) {
    exchange->upload_error = n.error();
    return CURL_READFUNC_ABORT;
  }
  return *n;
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
    if (proxy_error == CURLPX_USER_REJECTED || proxy_error == CURLPX_IDENTD ||
        proxy_error == CURLPX_IDENTD_DIFFER || proxy_error == CURLPX_NO_AUTH) {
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

struct Hop {
  long status = 0;
  std::string body;
  bool too_big = false;
  std::optional<std::string> location;
};

// Send one request to `url` (already parsed) and read its reply.
// A multipart body whose files are open, ready to stream.
struct OpenedMultipart {
  std::string boundary;
  std::unique_ptr<MultipartStream> stream;
};

Result<Hop> perform(const ParsedUrl& url, const std::string& method,
                    const std::vector<std::pair<std::string, std::string>>& headers, const Body& body,
                    OpenedMultipart* multipart) {
  if (url.scheme != "http" && url.scheme != "https") {
    return fail(url.text + ": Unknown Scheme: unknown scheme '" + url.scheme + "'");
  }
  ensure_curl_initialised();
  CurlEasy handle(curl_easy_init());
  if (!handle) return fail(url.text + ": Network Error: cannot create an HTTP client");
  CURL* h = handle.get();
  Exchange exchange;

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, exchange.error_buffer);
  curl_easy_setopt(h, CURLOPT_URL, url.text.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, k_connect_timeout_seconds);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);

  // Only the built-in authorities are trusted; the system's store is never consulted.
  curl_blob ca_blob{const_cast<char*>(k_ca_bundle.data()), k_ca_bundle.size(), CURL_BLOB_NOCOPY};
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  if (curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca_blob) != CURLE_OK) {
    return fail(url.text + ": Connection Failed: the TLS library cannot load the built-in certificate authorities");
  }
  curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_PROXY_CAINFO_BLOB, &ca_blob);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);

  // The proxy is chosen here; curl's own reading of the environment (and of no_proxy) is switched off.
  const std::optional<ProxyConfig> proxy = proxy_from_environment();
  std::string proxy_url;
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  if (proxy) {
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
    proxy_url = scheme + "://" + proxy->host + ":" + std::to_string(proxy->port);
    curl_easy_setopt(h, CURLOPT_PROXY, proxy_url.c_str());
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
  } else {
    curl_easy_setopt(h, CURLOPT_PROXY, "");
  }

  auto has_header = [&](std::string_view name) {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& hd) { return equals_ignore_case(hd.first, name); });
  };

  std::vector<std::string> lines;
  lines.push_back("User-Agent: " + std::string(k_user_agent));
  lines.push_back("Accept: */*");
  if (!has_header("range")) {
    // Offer gzip through our own lower-case header; naming the encoding to curl as well makes it decode
    // the reply (it sends no header of its own while ours is there).
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    if (!has_header("accept-encoding")) lines.push_back("accept-encoding: gzip");
  }
  for (const auto& [name, value] : headers) lines.push_back(name + ": " + value);

  std::string form_text;
  const bool head = method == "HEAD";
  if (head) {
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
      form_text = form_encode(form->pairs);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form_text.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, form_text.data());
      if (!has_header("content-type")) lines.push_back("Content-Type: application/x-www-form-urlencoded");
    } else if (std::holds_alternative<MultipartBody>(body) && multipart != nullptr) {
      std::erase_if(lines, [](const std::string& line) {
        return line.size() >= 13 && equals_ignore_case(std::string_view(line).substr(0, 13), "content-type:");
      });
      lines.push_back("Content-Type: multipart/form-data; boundary=" + multipart->boundary);
      lines.push_back("Transfer-Encoding: chunked");
      exchange.upload = multipart->stream.get();
      curl_easy_setopt(h, CURLOPT_READFUNCTION, on_upload);
      curl_easy_setopt(h, CURLOPT_READDATA, &exchange);
    }
  }
  lines.push_back("Expect:");

  CurlSlist header_list;
  for (const auto& line : lines) {
    curl_slist* extended = curl_slist_append(header_list.get(), line.c_str());
    if (extended == nullptr) return fail(url.text + ": Network Error: out of memory");
    (void)header_list.release();
    header_list.reset(extended);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (rc == CURLE_WRITE_ERROR && exchange.too_big) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    if (rc == CURLE_ABORTED_BY_CALLBACK && exchange.upload_error) {
      return fail(url.text + ": Network Error: " + exchange.upload_error->message());
    }
    long connect_code = 0;
    long proxy_error = 0;
    curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    curl_easy_getinfo(h, CURLINFO_PROXY_ERROR, &proxy_error);
    std::string detail = exchange.error_buffer[0] != '\0' ? exchange.error_buffer : curl_easy_strerror(rc);
    return fail(url.text + ": " + std::string(failure_kind(rc, proxy.has_value(), connect_code, proxy_error)) +
                ": " + detail);
  }
  return Hop{status, std::move(exchange.body), exchange.too_big, std::move(exchange.location)};
}

bool follows_with_same_method(const std::string& method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

} // namespace

// ---------------------------------------------------------------------------------------------------------

std::string base_url() {
  const char* value = std::getenv("CORVANE_BACKEND");
  if (value != nullptr && is_valid_utf8(value)) return value;
  return std::string(k_default_base_url);
}

std::string percent_encode_tag(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      append_percent(out, c);
    }
  }
  return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += form_encode_text(name);
    out += '=';
    out += form_encode_text(value);
  }
  return out;
}

std::string_view media_type_for(const std::filesystem::path& path) {
  static constexpr std::pair<std::string_view, std::string_view> k_types[] = {
      {".json", "application/json"},  {".zip", "application/zip"},   {".txt", "text/plain"},
      {".gz", "application/gzip"},     {".tar", "application/x-tar"}, {".xml", "text/xml"},
      {".html", "text/html"},          {".htm", "text/html"},         {".css", "text/css"},
      {".js", "application/javascript"}, {".csv", "text/csv"},        {".pdf", "application/pdf"},
      {".png", "image/png"},           {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},           {".svg", "image/svg+xml"},     {".sh", "application/x-sh"},
      {".zst", "application/zstd"},    {".xz", "application/x-xz"},   {".bz2", "application/x-bzip2"},
      {".7z", "application/x-7z-compressed"}, {".pem", "application/x-x509-ca-cert"},
      {".yaml", "text/x-yaml"},        {".yml", "text/x-yaml"},       {".toml", "text/x-toml"},
  };
  const std::string extension = lower(path.extension().native());
  for (const auto& [ext, type] : k_types) {
    if (extension == ext) return type;
  }
  return "application/octet-stream";
}

std::optional<ProxyConfig> parse_proxy(std::string_view text) {
  ProxyConfig proxy;
  std::uint16_t default_port = 80;
  if (auto sep = text.find("://"); sep != std::string_view::npos) {
    const std::string scheme = lower(text.substr(0, sep));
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

std::string with_tags(std::string_view path, const std::vector<std::string>& tags) {
  std::string out(path);
  if (tags.empty()) return out;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    out += i == 0 ? "?tags=" : "&tags=";
    out += percent_encode_tag(tags[i]);
  }
  return out;
}

Request backend_get(std::string_view token, std::string_view path) {
  return Request{"GET", std::string(path), {{"Authorization", "Bearer " + std::string(token)}}};
}

Request backend_post(std::string_view token, std::string_view path) {
  return Request{"POST", std::string(path), {{"Authorization", "Bearer " + std::string(token)}}};
}

Result<Response> send(const Request& request, const Body& body) {
  // The files of a multipart body are opened before anything is sent.
  OpenedMultipart multipart;
  if (const auto* parts = std::get_if<MultipartBody>(&body)) {
    multipart.boundary = random_boundary();
    CVK_TRY_ASSIGN(multipart.stream, MultipartStream::open(*parts, multipart.boundary));
  }
  const std::string requested = base_url() + request.path;
  CVK_TRY_ASSIGN(ParsedUrl url, parse_url(requested));
  const std::string first_url = url.text;
  std::string method = request.method;
  auto headers = request.headers;
  const Body no_body = NoBody{};
  const Body* current_body = &body;
  int followed = 0;
  for (;;) {
    CVK_TRY_ASSIGN(Hop hop, perform(url, method, headers, *current_body, followed == 0 ? &multipart : nullptr));
    if (hop.status >= 300 && hop.status <= 398 && followed == k_max_redirects) {
      return fail(url.text + ": Too Many Redirects: reached max redirects (" + std::to_string(k_max_redirects + 1) +
                  ")");
    }
    bool follow = false;
    if (hop.location) {
      if (hop.status == 301 || hop.status == 302 || hop.status == 303) {
        if (method != "HEAD") method = "GET";
        follow = true;
      } else if ((hop.status == 307 || hop.status == 308) && follows_with_same_method(method)) {
        follow = true;
      }
    }
    if (follow) {
      auto next = parse_url(*hop.location, &url.text);
      if (!next) return fail(url.text + ": Bad Header: invalid Location " + debug_quoted(*hop.location));
      url = std::move(*next);
      std::erase_if(headers, [](const auto& header) {
        return equals_ignore_case(header.first, "authorization") || equals_ignore_case(header.first, "content-length") ||
               equals_ignore_case(header.first, "cookie");
      });
      current_body = &no_body;
      ++followed;
      continue;
    }
    if (hop.status >= 400) {
      std::string message = url.text + ": status code " + std::to_string(hop.status);
      if (followed > 0) message += " (redirected from " + first_url + ")";
      return fail(Error::http(std::move(message), hop.status));
    }
    return Response{hop.status, url.text, std::move(hop.body), hop.too_big};
  }
}

Result<std::string> read_reply_text(const Response& response) {
  if (response.body_too_big) return fail("response too big for into_string");
  if (!is_valid_utf8(response.body)) return fail("stream did not contain valid UTF-8");
  return response.body;
}

Result<std::string> post_multipart(std::string_view token, std::string_view path, const std::vector<std::string>& tags,
                                   const std::vector<MultipartField>& files) {
  Request request = backend_post(token, with_tags(path, tags));
  CVK_TRY_ASSIGN(Response response, send(request, MultipartBody{files}));
  if (response.status != 200) return fail("failed to submit data to corvane backend. Check internet connection");
  return read_reply_text(response);
}

} // namespace cvk::backend
