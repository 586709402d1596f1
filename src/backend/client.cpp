/*
 * Builds requests that carry the session's token, sends them to the session's base URL and turns
 * replies into text or errors. Both ways of sending wrap the request in one Transfer and give
 * run_transfers a callback that makes it and one that takes its result. send returns the reply as
 * a whole, while receive_reply passes the body through a ReplyPipe to a reader on a second thread.
 * That thread and the callbacks of receive_reply share the pipe, and the reader's outcome is
 * looked at after the join.
 */
#include "backend/client.hpp"

#include "backend/encoding.hpp"
#include "backend/exchange.hpp"
#include "backend/reply_pipe.hpp"
#include "backend/transfers.hpp"
#include "util/text.hpp"

#include <optional>
#include <thread>

namespace cvk::backend {

std::string with_tags(std::string_view path, const std::vector<std::string>& tags) {
  std::string out(path);
  if (tags.empty()) return out;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    // The first tag opens the query, so path must not hold one already: "/a" with tags "x y" and
    // "z" gives "/a?tags=x%20y&tags=z".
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
  // The view points into the session's token, so it is valid just as long as that string is
  // neither changed nor destroyed.
  if (!session.token) return fail("no token defined");
  return std::string_view(*session.token);
}

namespace {

// The one transfer of a request to the backend. A GET is worth trying again; anything else may have had its
// effect already.
Result<Transfer> backend_transfer(const Session& session, const Request& request, Body body, ReplySink* sink) {
  CVK_TRY_ASSIGN(const std::string& base_url, session.base_url);
  // No separator is added between the two, so the slash must come from the base URL or the path.
  return Transfer{base_url + request.path,
                  request.method,
                  request.headers,
                  std::move(body),
                  request.method == "GET" ? Retry::when_safe : Retry::never,
                  {},
                  sink};
}

Error too_big_reply() { return Error("response too big for into_string"); }

// A reply body as the reader of `receive_reply` takes it: cut off past the limit.
class LimitedBody final : public ByteSource {
public:
  LimitedBody(ByteSource& body, std::uint64_t limit) : m_body(body), m_limit(limit) {}

  Result<std::size_t> read(char* buffer, std::size_t size) override {
    if (m_over) return fail(too_big_reply());
    CVK_TRY_ASSIGN(std::size_t n, m_body.read(buffer, size));
    m_read += n;
    // A body of exactly the limit passes. With a limit of 10, reads of 6 and 5 bytes bring the
    // count to 11 and the second fails; m_over then makes later reads fail without touching the
    // source.
    if (m_read > m_limit) {
      m_over = true;
      return fail(too_big_reply());
    }
    return n;
  }

private:
  ByteSource& m_body;
  const std::uint64_t m_limit;
  std::uint64_t m_read = 0;
  bool m_over = false;
};

} // namespace

Result<Response> send(const Session& session, const Request& request, Body body) {
  std::optional<Result<Response>> reply;
  // The one transfer is made once, when it starts; a retry reuses it.
  auto make = [&](std::size_t) { return backend_transfer(session, request, std::move(body), nullptr); };
  auto done = [&](std::size_t, Result<Response> result) -> Status {
    // A failed result is stored like a good one and success is returned, so the request's own
    // error comes back through reply, apart from a failure to run the transfer.
    reply = std::move(result);
    return {};
  };
  CVK_TRY(run_transfers(session, 1, make, done, AfterFailure::stop));
  return std::move(*reply);
}

Status receive_reply(const Session& session, const Request& request, std::uint64_t limit,
                     const std::function<Status(ByteSource&)>& read) {
  ReplyPipe pipe(session);
  std::optional<Status> read_outcome;
  std::jthread reader([&] {
    Status outcome;
    do {
      // A new LimitedBody for each attempt starts its count at zero, so bytes of an abandoned
      // attempt don't use up the limit.
      LimitedBody body(pipe, limit);
      outcome = read(body);
    } while (pipe.begin_again());
    pipe.stop();
    read_outcome = std::move(outcome);
  });

  std::optional<Status> request_outcome;
  auto make = [&](std::size_t) { return backend_transfer(session, request, NoBody{}, &pipe); };
  auto done = [&](std::size_t, Result<Response> result) -> Status {
    if (!result) {
      pipe.finish(result.error());
      request_outcome.emplace(std::unexpect, std::move(result).error());
      return {};
    }
    if (result->body_too_big) {
      pipe.finish(too_big_reply());
    } else {
      // A 2xx body has gone to the pipe already; that of another status was kept, as `send` keeps it.
      pipe.finish(std::nullopt, std::move(result->body));
    }
    request_outcome.emplace();
    return {};
  };
  Status ran = run_transfers(session, 1, make, done, AfterFailure::stop);
  // Here done never ran, so the pipe must be ended before the join: a reader still waiting for
  // bytes would hold it up.
  if (!request_outcome) pipe.finish(Error("the request was given up"));
  reader.join();
  CVK_TRY(ran);
  if (!request_outcome) return fail("the request was given up");
  // A request that fails while its body is read is the failure to report; a reader that stopped first (at the
  // limit) stopped the request.
  if (!*request_outcome && !pipe.stopped_early()) return std::move(*request_outcome);
  return std::move(*read_outcome);
}

bool same_origin_as_backend(const Session& session, std::string_view url) {
  if (!session.base_url) return false;
  auto target = parse_url(std::string(url));
  auto backend = parse_url(*session.base_url);
  return target && backend && target->scheme == backend->scheme && equals_ignore_case(target->host, backend->host) &&
         target->port == backend->port;
}

Result<std::string> read_reply_text(const Response& response) {
  // Tested before the text, so a body over the limit is reported as too big and not as bad UTF-8.
  if (response.body_too_big) return fail(too_big_reply());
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
