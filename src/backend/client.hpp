#pragma once

#include "backend/request.hpp"
#include "backend/session.hpp"
#include "util/error.hpp"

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

// POST the file fields as a multipart body with the session's token (its tags query added) and return the reply
// text when the status is 200; "failed to submit data to corvane backend. Check internet connection" for another
// status below 400.
Result<std::string> post_multipart(const Session& session, std::string_view path,
                                   const std::vector<MultipartField>& files);

// What `post_multipart` makes of a reply: its text when the status is 200, else the message above.
Result<std::string> multipart_reply_text(const Response& response);

} // namespace cvk::backend
