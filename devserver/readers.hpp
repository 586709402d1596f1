#pragma once

#include "http.hpp"
#include "multipart.hpp"
#include "util/error.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvk::devserver {

// Why a request was refused: the first status and reason given win.
struct Refusal {
  int status = 0;
  std::string reason;

  // Record the refusal unless one was recorded before; returns false, for `return refusal.refuse(...)`.
  bool refuse(int refused_status, std::string refused_reason);
  explicit operator bool() const { return status != 0; }
};

// Whether `text` is valid UTF-8 without control characters: fit for a tag, label, name or log line.
bool printable_text(std::string_view text);

// The tag set of a query: every `tags` parameter, sorted and without duplicates; an error with the reason
// when another parameter, an empty or unprintable tag, a tag beyond 256 bytes or more than 32 tags come.
Result<std::vector<std::string>> tags_of(std::string_view query);

// The `label` of a form-urlencoded body; an error with the reason when it is missing, given twice, empty,
// beyond 256 bytes or unprintable, or the body's encoding is malformed.
Result<std::string> form_label(std::string_view body);

// The values of the fields `names` in a form-urlencoded body, in the order of `names` (none for a field
// that is missing); other fields are ignored. An error when a named field comes twice or the encoding is
// malformed.
Result<std::vector<std::optional<std::string>>> form_values(std::string_view body,
                                                            const std::vector<std::string_view>& names);

// Callbacks of a multipart body: each part's headers, then its data in pieces (either may refuse the body
// by recording a refusal and returning false), and the answer once the whole body was read and accepted.
struct MultipartHandlers {
  std::function<bool(const PartHeader&, Refusal&)> on_part;
  std::function<bool(std::string_view, Refusal&)> on_data;
  std::function<Response()> on_end;
};

// A reader of a multipart/form-data body with `boundary`; a malformed or cut-short body is answered 400.
std::unique_ptr<BodyReader> read_multipart(std::string boundary, MultipartHandlers handlers);

// A reader that takes the whole body, at most `limit` bytes (413 beyond), and answers with `on_end`.
std::unique_ptr<BodyReader> read_whole_body(std::size_t limit, std::function<Response(std::string body)> on_end);

} // namespace cvk::devserver
