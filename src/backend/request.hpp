#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace cvk::backend {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A request not yet sent: method, path (with query) below the base URL, and the extra headers.
struct Request {
  std::string method;
  std::string path;
  Headers headers;
};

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
  // For a file field: the SHA-256 (64 lowercase hexadecimal digits) that the file's bytes must have. They are
  // hashed as they are sent, and the body is cut off before its end when they do not match.
  std::optional<std::string> sha256 = std::nullopt;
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

// Whether a request is tried again after a failure that may pass (when the session allows retries).
enum class Retry {
  never,     // a request that may have had its effect already
  when_safe, // a GET, or an upload that is worth repeating
};

} // namespace cvk::backend
