#include "backend/client.hpp"

#include "backend/encoding.hpp"
#include "backend/exchange.hpp"
#include "backend/transfers.hpp"
#include "util/text.hpp"

#include <optional>

namespace cvk::backend {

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

Result<std::string_view> token_of(const Session& session) {
  if (!session.token) return fail("no token defined");
  return std::string_view(*session.token);
}

Result<Response> send(const Session& session, const Request& request, Body body) {
  std::optional<Result<Response>> reply;
  // The one transfer is made once, when it starts; a retry reuses it.
  auto make = [&](std::size_t) -> Result<Transfer> {
    CVK_TRY_ASSIGN(const std::string& base_url, session.base_url);
    return Transfer{base_url + request.path,
                    request.method,
                    request.headers,
                    std::move(body),
                    request.method == "GET" ? Retry::when_safe : Retry::never,
                    {},
                    nullptr};
  };
  auto done = [&](std::size_t, Result<Response> result) -> Status {
    reply = std::move(result);
    return {};
  };
  CVK_TRY(run_transfers(session, 1, make, done, AfterFailure::stop));
  return std::move(*reply);
}

bool same_origin_as_backend(const Session& session, std::string_view url) {
  if (!session.base_url) return false;
  auto target = parse_url(std::string(url));
  auto backend = parse_url(*session.base_url);
  return target && backend && target->scheme == backend->scheme && equals_ignore_case(target->host, backend->host) &&
         target->port == backend->port;
}

Result<std::string> read_reply_text(const Response& response) {
  if (response.body_too_big) return fail("response too big for into_string");
  if (!is_valid_utf8(response.body)) return fail("stream did not contain valid UTF-8");
  return response.body;
}

Result<std::string> multipart_reply_text(const Response& response) {
  if (response.status != 200) return fail("failed to submit data to corvane backend. Check internet connection");
  return read_reply_text(response);
}

Result<std::string> post_multipart(const Session& session, std::string_view path,
                                   const std::vector<MultipartField>& files) {
  CVK_TRY_ASSIGN(std::string_view token, token_of(session));
  Request request = backend_post(token, with_tags(path, session.tags));
  CVK_TRY_ASSIGN(Response response, send(session, request, MultipartBody{files}));
  return multipart_reply_text(response);
}

} // namespace cvk::backend
