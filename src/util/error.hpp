#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

namespace cvk {

// An error message with at most one direct cause; the causes form a chain down to the root cause.
class Error {
public:
  Error() = default;
  explicit Error(std::string message) : m_message(std::move(message)) {}

  // Make an error whose head is `message` and whose first cause is `cause` (with its own chain).
  static Error wrap(std::string message, Error cause) {
    Error e(std::move(message));
    e.m_cause = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  // An error of the platform: `message` is its text, `errnum` the errno value it came from.
  static Error system(std::string message, int errnum) {
    Error e(std::move(message));
    e.m_system_code = errnum;
    return e;
  }

  // A refused HTTP reply: `message` is the client's text, `status` the reply's status code.
  static Error http(std::string message, long status) {
    Error e(std::move(message));
    e.m_http_status = status;
    return e;
  }

  const std::string& message() const { return m_message; }
  const Error* cause() const { return m_cause.get(); }
  // The errno value of a platform error, 0 for any other.
  int system_code() const { return m_system_code; }
  // Whether the message of a platform error already names the file it is about.
  bool names_file() const { return m_names_file; }
  // The status of a refused HTTP reply, 0 for any other error.
  long http_status() const { return m_http_status; }
  // The innermost cause (this error when it has none).
  const Error& root_cause() const {
    const Error* e = this;
    while (e->cause() != nullptr)
      e = e->cause();
    return *e;
  }

private:
  std::string m_message;
  std::shared_ptr<const Error> m_cause;
  int m_system_code = 0;
  long m_http_status = 0;
  bool m_names_file = false;

  friend Error about_file(Error error, const std::filesystem::path& path);
  friend Error without_file(const Error& error);
  // The platform's words of `error` without the file it names, for a message that names the file itself; any other
  // error as it is.
  Error without_file(const Error& error);
};

template <typename T> using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// The failure value of a Result made from a fixed message.
inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }
// The failure value of a Result that wraps `cause` in a context message.
inline std::unexpected<Error> fail_wrapped(std::string message, Error cause) {
  return std::unexpected(Error::wrap(std::move(message), std::move(cause)));
}

// An error built from an errno value, worded as the platform words it: "No such file or directory (os error 2)".
Error system_error(int errnum);
// The same for the current errno.
Error last_system_error();
// An error of the platform about the file at `path`: the path in quoted form, ": " and the platform's words
// ("\"rootfs.imgg\": No such file or directory (os error 2)").
Error system_error(int errnum, const std::filesystem::path& path);
// The same for the current errno.
Error last_system_error(const std::filesystem::path& path);
// `error` told of the file at `path`: a platform error that names no file yet gets the path in front of its
// words, as `system_error` writes it; any other error (one that names its file already included) is returned
// as it is.
Error about_file(Error error, const std::filesystem::path& path);
// The platform's words of `error` without the file it names, for a message that names the file itself; any other
// error as it is.
Error without_file(const Error& error);

// The messages of the chain, head first, joined by ": " (for one line that names every cause).
std::string error_chain_text(const Error& error);

// Render the report printed at exit: "Error: <head>", then "Caused by:" with the causes, then a line feed.
std::string format_error_report(const Error& error);

} // namespace cvk

#define CVK_CONCAT_INNER(a, b) a##b
#define CVK_CONCAT(a, b) CVK_CONCAT_INNER(a, b)

// Return the error of `expr` (a Result) from the enclosing function.
#define CVK_TRY(expr)                                                                                                  \
  do {                                                                                                                 \
    auto&& cvk_try_result_ = (expr);                                                                                   \
    if (!cvk_try_result_) return std::unexpected(std::move(cvk_try_result_).error());                                  \
  } while (false)

// Declare `decl` from the value of `expr` (a Result), or return its error from the enclosing function.
#define CVK_TRY_ASSIGN(decl, expr) CVK_TRY_ASSIGN_IMPL(CVK_CONCAT(cvk_try_tmp_, __LINE__), decl, expr)
#define CVK_TRY_ASSIGN_IMPL(tmp, decl, expr)                                                                           \
  auto tmp = (expr);                                                                                                   \
  if (!tmp) return std::unexpected(std::move(tmp).error());                                                            \
  decl = std::move(*tmp)
