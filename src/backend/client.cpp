#include "backend/client.hpp"

#include "backend/encoding.hpp"
#include "backend/exchange.hpp"
#include "backend/multipart.hpp"
#include "backend/proxy.hpp"
#include "util/text.hpp"

#include <cstdlib>
#include <memory>

namespace cvk::backend {

namespace {

constexpr std::string_view k_default_base_url = "https://api.corvane.io";
constexpr int k_max_redirects = 4;

bool follows_with_same_method(const std::string& method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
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

} // namespace

std::string base_url() {
  const char* value = std::getenv("CORVANE_BACKEND");
  if (value != nullptr && is_valid_utf8(value)) return value;
  return std::string(k_default_base_url);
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

namespace {

// Send the request to `url` and follow redirects as GET requests may; the reply, or the failure.
Result<Response> exchange(TargetUrl url, std::string method, Headers headers, const Body& body, MultipartStream* upload,
                          const BodySink* sink, const TransportSettings& settings) {
  const std::string first_url = url.shown;
  const Body no_body = NoBody{};
  const Body* current_body = &body;
  int followed = 0;
  for (;;) {
    auto proxy = proxy_for_host(url.host);
    if (!proxy) return fail(url.shown + ": Malformed proxy: " + proxy.error().message());
    CVK_TRY_ASSIGN(Hop hop, perform(HopRequest{.url = url,
                                               .method = method,
                                               .headers = headers,
                                               .body = *current_body,
                                               .upload = followed == 0 ? upload : nullptr,
                                               .sink = sink,
                                               .proxy = *proxy,
                                               .settings = settings}));
    if (hop.status >= 300 && hop.status <= 398 && followed == k_max_redirects) {
      return fail(url.shown + ": Too Many Redirects: reached max redirects (" + std::to_string(k_max_redirects + 1) +
                  ")");
    }
    if (hop.location && is_redirect(hop.status) &&
        (method == "POST" || !std::holds_alternative<NoBody>(*current_body))) {
      // Sending the request again elsewhere, or turning it into a GET, could lose or repeat an upload.
      return fail(Error::http(url.shown + ": status code " + std::to_string(hop.status) + ": the redirect to " +
                                  shown_location(*hop.location, url) + " is not followed for a " + method + " request",
                              hop.status));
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
      auto next = parse_url(*hop.location, &url);
      if (!next) {
        return fail(url.shown + ": Bad Header: invalid Location " +
                    debug_quoted(lossy_utf8(without_credentials(*hop.location))));
      }
      url = std::move(*next);
      std::erase_if(headers, [](const auto& header) {
        return equals_ignore_case(header.first, "authorization") ||
               equals_ignore_case(header.first, "content-length") || equals_ignore_case(header.first, "cookie");
      });
      current_body = &no_body;
      ++followed;
      continue;
    }
    if (hop.status >= 400) {
      std::string message = url.shown + ": status code " + std::to_string(hop.status);
      if (followed > 0) message += " (redirected from " + first_url + ")";
      return fail(Error::http(std::move(message), hop.status));
    }
    return Response{hop.status, url.shown, std::move(hop.body), hop.too_big};
  }
}

} // namespace

Result<Response> send(const Request& request, const Body& body) {
  CVK_TRY(check_header_values(request.headers));
  // The files of a multipart body are opened before anything is sent.
  std::unique_ptr<MultipartStream> upload;
  if (const auto* parts = std::get_if<MultipartBody>(&body)) {
    CVK_TRY_ASSIGN(upload, MultipartStream::open(*parts, random_boundary()));
  }
  CVK_TRY_ASSIGN(const TransportSettings settings, transport_from_environment());
  CVK_TRY_ASSIGN(TargetUrl url, parse_url(base_url() + request.path));
  return exchange(std::move(url), request.method, request.headers, body, upload.get(), nullptr, settings);
}

Result<Response> get_streaming(std::string_view url, const std::vector<std::pair<std::string, std::string>>& headers,
                               const BodySink& sink) {
  CVK_TRY(check_header_values(headers));
  CVK_TRY_ASSIGN(const TransportSettings settings, transport_from_environment());
  CVK_TRY_ASSIGN(TargetUrl target, parse_url(std::string(url)));
  return exchange(std::move(target), "GET", headers, NoBody{}, nullptr, &sink, settings);
}

bool same_origin_as_backend(std::string_view url) {
  auto target = parse_url(std::string(url));
  auto backend = parse_url(base_url());
  return target && backend && target->scheme == backend->scheme && equals_ignore_case(target->host, backend->host) &&
         target->port == backend->port;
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
