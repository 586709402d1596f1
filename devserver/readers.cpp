/*
 * Turns request text into checked values and request bodies into answers. Queries and form bodies
 * go through for_each_pair, which splits and decodes them, while tags_of and form_values apply
 * their own rules to the pairs. The two BodyReader classes take a body piece by piece through feed
 * and remember the first refusal. The response is made only in finish, which calls the on_end
 * callback if nothing was refused.
 */
#include "readers.hpp"

#include "util/text.hpp"

#include <algorithm>
#include <optional>

namespace cvk::devserver {

namespace {

constexpr std::size_t k_max_tags = 32;
// The error messages below spell out 256, so a change here or to k_max_label_bytes needs the same
// change there.
constexpr std::size_t k_max_tag_bytes = 256;
constexpr std::size_t k_max_label_bytes = 256;

// The text of one form-urlencoded key or value: "+" is a blank, %XX a byte.
Result<std::string> form_decode(std::string_view text) {
  auto hex = [](char h) -> int {
    if (h >= '0' && h <= '9') return h - '0';
    if (h >= 'a' && h <= 'f') return h - 'a' + 10;
    if (h >= 'A' && h <= 'F') return h - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must lie inside the text: `%4` fails because 0 + 2 >= 2, while `%41` passes
      // because 0 + 2 < 3.
      if (i + 2 >= text.size()) return fail("malformed form encoding");
      int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
      if (hi < 0 || lo < 0) return fail("malformed form encoding");
      // `%2B` gives 2 * 16 + 11 = 43, a literal plus; it goes straight to `out` and is not read
      // again as a blank.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Call `take` with each decoded key and value of a form-urlencoded text (a query or a form body); the
// first error of the decoding or of `take`.
template <typename Take> Status for_each_pair(std::string_view text, Take take) {
  while (!text.empty()) {
    std::size_t amp = text.find('&');
    // Splitting comes before decoding, so an encoded `%26` or `%3D` inside a value does not split
    // it.
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    CVK_TRY_ASSIGN(std::string key, form_decode(pair.substr(0, eq)));
    // A key without "=" gets an empty value, just like `key=`.
    CVK_TRY_ASSIGN(std::string value,
                   form_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1)));
    CVK_TRY(take(std::move(key), std::move(value)));
  }
  return {};
}

class MultipartBody : public BodyReader {
public:
  // The lambdas hold `this`, so the object must stay where it was built; read_multipart constructs
  // it in place on the heap.
  MultipartBody(std::string boundary, MultipartHandlers handlers)
      : m_handlers(std::move(handlers)),
        m_parser(
            std::move(boundary), [this](const PartHeader& part) { return m_handlers.on_part(part, m_refusal); },
            [this](std::string_view data) { return m_handlers.on_data(data, m_refusal); }) {}

  bool feed(std::string_view data) override {
    if (m_parser.feed(data)) return true;
    // refuse keeps the first entry, so a refusal that a handler recorded, say a 413, survives both
    // calls. The second call covers a handler that returned false without recording one.
    if (!m_parser.error().empty()) m_refusal.refuse(400, m_parser.error());
    m_refusal.refuse(400, "request body refused");
    return false;
  }

  Response finish() override {
    // A body that just stops is no error to the parser, so a missing closing delimiter can be
    // noticed only here.
    if (!m_refusal && !m_parser.complete()) m_refusal.refuse(400, "multipart body ends before its closing boundary");
    if (m_refusal) return refusal(m_refusal.status, m_refusal.reason);
    return m_handlers.on_end();
  }

private:
  MultipartHandlers m_handlers;
  Refusal m_refusal;
  MultipartParser m_parser;
};

class WholeBody : public BodyReader {
public:
  WholeBody(std::size_t limit, std::function<Response(std::string)> on_end)
      : m_limit(limit), m_on_end(std::move(on_end)) {}

  bool feed(std::string_view data) override {
    // Exactly m_limit bytes still pass. The piece that would go beyond them is not appended.
    if (m_body.size() + data.size() > m_limit)
      return m_refusal.refuse(413, "request body larger than " + std::to_string(m_limit) + " bytes");
    m_body.append(data);
    return true;
  }

  Response finish() override {
    if (m_refusal) return refusal(m_refusal.status, m_refusal.reason);
    // The body is moved out, so finish is meant to be called once.
    return m_on_end(std::move(m_body));
  }

private:
  std::size_t m_limit;
  std::function<Response(std::string)> m_on_end;
  std::string m_body;
  Refusal m_refusal;
};

} // namespace

bool Refusal::refuse(int refused_status, std::string refused_reason) {
  if (status == 0) {
    status = refused_status;
    reason = std::move(refused_reason);
  }
  return false;
}

bool printable_text(std::string_view text) {
  if (!is_valid_utf8(text)) return false;
  return std::none_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, the bytes of a multi-byte character are negative and would otherwise
    // count as below 0x20.
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

Result<std::vector<std::string>> tags_of(std::string_view query) {
  std::vector<std::string> tags;
  CVK_TRY(for_each_pair(query, [&](const std::string& key, std::string value) -> Status {
    if (key != "tags") return fail("unknown query parameter " + debug_quoted(key));
    if (value.empty()) return fail("empty tag");
    if (value.size() > k_max_tag_bytes || !printable_text(value))
      return fail("tags must be at most 256 bytes of printable UTF-8");
    // The count is taken before duplicates are removed, so 33 equal tags are refused too.
    if (tags.size() == k_max_tags) return fail("too many tags");
    tags.push_back(std::move(value));
    return {};
  }));
  // std::unique drops only equal neighbours, so the sort must come first. `tags=b&tags=a&tags=b`
  // becomes a, b, and the order in the query makes no difference.
  std::sort(tags.begin(), tags.end());
  tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
  return tags;
}

Result<std::vector<std::optional<std::string>>> form_values(std::string_view body,
                                                            const std::vector<std::string_view>& names) {
  std::vector<std::optional<std::string>> values(names.size());
  CVK_TRY(for_each_pair(body, [&](const std::string& key, std::string value) -> Status {
    auto at = std::find(names.begin(), names.end(), key);
    if (at == names.end()) return {};
    auto& slot = values[static_cast<std::size_t>(at - names.begin())];
    // `label=` fills the slot with an empty string, so a repeat is caught even when the first
    // value was empty.
    if (slot) return fail(debug_quoted(key) + " given twice");
    slot = std::move(value);
    return {};
  }));
  return values;
}

Result<std::string> form_label(std::string_view body) {
  CVK_TRY_ASSIGN(auto values, form_values(body, {"label"}));
  std::optional<std::string>& label = values[0];
  if (!label || label->empty()) return fail("missing label");
  if (label->size() > k_max_label_bytes || !printable_text(*label))
    return fail("label must be at most 256 bytes of printable UTF-8");
  return *label;
}

std::unique_ptr<BodyReader> read_multipart(std::string boundary, MultipartHandlers handlers) {
  return std::make_unique<MultipartBody>(std::move(boundary), std::move(handlers));
}

std::unique_ptr<BodyReader> read_whole_body(std::size_t limit, std::function<Response(std::string body)> on_end) {
  return std::make_unique<WholeBody>(limit, std::move(on_end));
}

} // namespace cvk::devserver
