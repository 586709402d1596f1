#pragma once

#include "backend/request.hpp"
#include "backend/session.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace cvk::backend {

// `path` followed by "?tags=..." for `tags`, or unchanged when there are none.
std::string with_tags(std::string_view path, const std::vector<std::string>& tags);

// A GET request for `path` carrying "Authorization: Bearer <token>".
Request backend_get(std::string_view token, std::string_view path);
// A POST request for `path` carrying "Authorization: Bearer <token>".
Request backend_post(std::string_view token, std::string_view path);

// The session's token, or "no token defined".
Result<std::string_view> token_of(const Session& session);

// Send a request to the session's base URL followed by its path, and wait for the reply; a GET is tried again as
// the session's retries allow. Statuses of 400 and above and transport failures are errors worded as
// "<url>: status code <n>" (carrying the status) or "<url>: <kind>: <detail>", the URL always without user name
// and password. A header value holding a control character, a redirect of a POST or of a request with a body, and
// an unusable proxy, CORVANE_CA_BUNDLE or CORVANE_STALL_SECONDS fail it as well. The body is moved into the
// request, not copied: a manifest text to sign can be tens of megabytes.
Result<Response> send(const Session& session, const Request& request, Body body);

// Whether `url` has the scheme, host and port of the session's base URL.
bool same_origin_as_backend(const Session& session, std::string_view url);

// The reply body as text: "response too big for into_string" above 10 MiB, "stream did not contain valid
// UTF-8" for bad text.
Result<std::string> read_reply_text(const Response& response);

// Send `request` (a GET without a body) as `send` does, and hand the body of its reply to `read` as it arrives,
// for a reply too large to be held as a text. `read` runs on a thread of its own and takes the body from a source
// that holds at most a fixed buffer of it; the source fails with "response too big for into_string" past `limit`
// bytes (or past 10 MiB, for the body of a reply whose status is not 2xx, which is not streamed), and with the
// request's error when the request fails. When the request is tried again, `read` starts again from the first
// byte; when it returns before the end, the transfer stops. Fails with the request's error when the request fails
// before `read` is done, else with what `read` returned.
Status receive_reply(const Session& session, const Request& request, std::uint64_t limit,
                     const std::function<Status(ByteSource&)>& read);

// POST the file fields as a multipart body with the session's token (its tags query added) and return the reply
// text when the status is 200; "failed to submit data to corvane backend. Check internet connection" for another
// status below 400.
Result<std::string> post_multipart(const Session& session, std::string_view path,
                                   const std::vector<MultipartField>& files);

// What `post_multipart` makes of a reply: its text when the status is 200, else the message above.
Result<std::string> multipart_reply_text(const Response& response);

} // namespace cvk::backend
