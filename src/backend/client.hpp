#pragma once

#include "util/error.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace cvk::backend {

// A request not yet sent: method, path (with query) below the base URL, and the extra headers.
struct Request {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
};

// `path` followed by "?tags=..." for `tags`, or unchanged when there are none.
std::string with_tags(std::string_view path, const std::vector<std::string>& tags);

// A GET request for `path` carrying "Authorization: Bearer <token>".
Request backend_get(std::string_view token, std::string_view path);
// A POST request for `path` carrying "Authorization: Bearer <token>".
Request backend_post(std::string_view token, std::string_view path);

struct NoBody {};
struct RawBody {
  std::string bytes;
};
struct FormBody {
  std::vector<std::pair<std::string, std::string>> pairs;
};
struct MultipartField {
  std::string name;
  std::variant<std::string, std::filesystem::path> value; // a text value or a file to stream
  // The file name sent for a file field, when it is not the last component of the path (a file uploaded
  // from a temporary copy under its own name).
  std::optional<std::string> file_name = std::nullopt;
};
struct MultipartBody {
  std::vector<MultipartField> fields;
};
using Body = std::variant<NoBody, RawBody, FormBody, MultipartBody>;

// Takes the body of a successful reply piece by piece as it arrives; false stops the transfer.
using BodySink = std::function<bool(std::string_view piece)>;

// A reply with a status below 400 (after redirects).
struct Response {
  long status = 0;
  std::string url; // where the reply came from, without user name and password
  std::string body;
  bool body_too_big = false;
};

// Send a request with a fresh client; statuses of 400 and above and transport failures are errors
// worded as "<url>: status code <n>" (carrying the status) or "<url>: <kind>: <detail>", the URL always
// without user name and password. A header value holding a control character, a redirect of a POST or of
// a request with a body, and an unusable proxy, CORVANE_CA_BUNDLE or CORVANE_STALL_SECONDS fail it as well.
Result<Response> send(const Request& request, const Body& body);

// GET the absolute `url` with `headers` (redirects of GET followed); the body of the successful reply goes to
// `sink` as it arrives and is not kept. Failures as for `send`.
Result<Response> get_streaming(std::string_view url, const std::vector<std::pair<std::string, std::string>>& headers,
                               const BodySink& sink);

// Whether `url` has the scheme, host and port of the backend's base URL.
bool same_origin_as_backend(std::string_view url);

// The reply body as text: "response too big for into_string" above 10 MiB, "stream did not contain valid
// UTF-8" for bad text.
Result<std::string> read_reply_text(const Response& response);

// POST the file fields as a multipart body (tags query added) and return the reply text when the status is
// 200; "failed to submit data to corvane backend. Check internet connection" for another status below 400.
Result<std::string> post_multipart(std::string_view token, std::string_view path, const std::vector<std::string>& tags,
                                   const std::vector<MultipartField>& files);

// The base URL: `CORVANE_BACKEND` when set to valid UTF-8 (unchanged, also when empty), else the default origin.
std::string base_url();

} // namespace cvk::backend
