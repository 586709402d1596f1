/*
 * Splits a multipart/form-data body into its parts while the body arrives in chunks of any size. A
 * caller gets the boundary from boundary_of, builds the parser with it and calls feed for each
 * chunk. feed appends to m_buffer and runs a state machine: the preamble, then delimiter line,
 * headers and body in a cycle, until the closing delimiter leads to the epilogue. start_part turns
 * a header block into a PartHeader for the part callback, and the body state hands data to the
 * data callback. A failure is final: feed returns false at once from then on.
 */
#include "multipart.hpp"

#include "util/text.hpp"

namespace cvk::devserver {

namespace {

constexpr std::size_t k_max_header_block = 16 * 1024;
constexpr std::size_t k_max_parts = 16;
constexpr std::size_t k_max_preamble = 64 * 1024;

// One parameter of a header value: `key=value` or `key="value"`. Clients write file names without
// escaping, so a quoted value ends at the first quote that is followed by the end or by ";".
struct Param {
  std::string key;
  std::string value;
};

// Takes one parameter off the front of `rest`. False means either that nothing is left or that the
// text is malformed; the callers test for blank text first, so to them it means malformed.
bool next_param(std::string_view& rest, Param& out) {
  rest = trim_ascii(rest);
  if (rest.empty()) return false;
  std::size_t eq = rest.find('=');
  if (eq == std::string_view::npos) return false;
  out.key = std::string(trim_ascii(rest.substr(0, eq)));
  rest.remove_prefix(eq + 1);
  rest = trim_ascii(rest);
  if (!rest.empty() && rest.front() == '"') {
    for (std::size_t q = 1; q < rest.size(); ++q) {
      if (rest[q] != '"') continue;
      std::string_view after = trim_ascii(rest.substr(q + 1));
      // In `filename="a"b.txt"; name=x` the quote after `a` is followed by `b` and so belongs to
      // the value; the quote before the semicolon ends it, which gives `a"b.txt`.
      if (after.empty() || after.front() == ';') {
        out.value = std::string(rest.substr(1, q - 1));
        rest = after.empty() ? after : after.substr(1);
        return true;
      }
    }
    return false; // unterminated quote
  }
  std::size_t semi = rest.find(';');
  out.value = std::string(trim_ascii(rest.substr(0, semi)));
  rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
  return true;
}

} // namespace

Result<std::string> MultipartParser::boundary_of(std::string_view content_type) {
  std::size_t semi = content_type.find(';');
  if (!equals_ignore_case(trim_ascii(content_type.substr(0, semi)), "multipart/form-data"))
    return fail("expected a multipart/form-data body");
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : content_type.substr(semi + 1);
  std::optional<std::string> boundary;
  Param param;
  while (!trim_ascii(rest).empty()) {
    if (!next_param(rest, param)) return fail("malformed multipart Content-Type");
    // Other parameters, such as charset, are parsed but ignored. When boundary is repeated, the
    // last one counts.
    if (equals_ignore_case(param.key, "boundary")) boundary = param.value;
  }
  if (!boundary) return fail("multipart Content-Type without boundary");
  // The upper bound also keeps m_delimiter within 4 + 70 = 74 bytes, and with it the tail that
  // feed holds back.
  if (boundary->empty() || boundary->size() > 70) return fail("multipart boundary must be 1 to 70 characters");
  for (unsigned char c : *boundary)
    if (c < 0x20 || c > 0x7e) return fail("multipart boundary holds a control or non-ASCII character");
  return *boundary;
}

MultipartParser::MultipartParser(std::string boundary, OnPart on_part, OnData on_data)
    : m_delimiter("\r\n--" + boundary), m_on_part(std::move(on_part)), m_on_data(std::move(on_data)),
      // The first delimiter may open the body without the line break that precedes every other one.
      m_buffer("\r\n") {}

// Gives error() its reason. A refusing callback sets State::failed without coming through here, so
// an empty error() tells the caller that the refusal was its own.
bool MultipartParser::fail_with(std::string reason) {
  m_state = State::failed;
  m_error = std::move(reason);
  return false;
}

// `block` comes without the blank line that ends it, so its last line has no line break. Headers
// of other names are skipped but still need a colon. An empty block fails for want of a
// Content-Disposition.
bool MultipartParser::start_part(std::string_view block) {
  if (++m_parts > k_max_parts) return fail_with("too many multipart parts");
  PartHeader header;
  bool disposition = false;
  while (!block.empty()) {
    std::size_t end = block.find("\r\n");
    std::string_view line = block.substr(0, end);
    block = end == std::string_view::npos ? std::string_view() : block.substr(end + 2);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return fail_with("malformed multipart part header");
    std::string_view key = trim_ascii(line.substr(0, colon));
    std::string_view value = trim_ascii(line.substr(colon + 1));
    if (equals_ignore_case(key, "Content-Type")) {
      header.content_type = std::string(value);
    } else if (equals_ignore_case(key, "Content-Disposition")) {
      if (disposition) return fail_with("multipart part with two Content-Disposition headers");
      disposition = true;
      std::size_t semi = value.find(';');
      if (!equals_ignore_case(trim_ascii(value.substr(0, semi)), "form-data"))
        return fail_with("multipart part is not form-data");
      std::string_view rest = semi == std::string_view::npos ? std::string_view() : value.substr(semi + 1);
      // This needs a flag of its own: `name=""` is accepted, so an empty header.name does not show
      // whether the parameter was seen.
      bool has_name = false;
      Param param;
      while (!trim_ascii(rest).empty()) {
        if (!next_param(rest, param)) return fail_with("malformed Content-Disposition");
        if (equals_ignore_case(param.key, "name")) {
          if (has_name) return fail_with("Content-Disposition names a field twice");
          has_name = true;
          header.name = param.value;
        } else if (equals_ignore_case(param.key, "filename")) {
          if (header.filename) return fail_with("Content-Disposition names a file twice");
          header.filename = param.value;
        }
      }
      if (!has_name) return fail_with("multipart part without a field name");
    }
  }
  if (!disposition) return fail_with("multipart part without Content-Disposition");
  if (!m_on_part(header)) {
    m_state = State::failed;
    return false;
  }
  return true;
}

bool MultipartParser::feed(std::string_view data) {
  if (m_state == State::failed) return false;
  if (m_state == State::epilogue) return true; // whatever follows the closing delimiter is ignored
  m_buffer.append(data);
  // Each pass handles one state and the loop goes on as long as the buffer holds enough for the
  // next. Returning true means that more bytes are needed; one call may finish several parts.
  for (;;) {
    switch (m_state) {
    case State::preamble: {
      std::size_t pos = m_buffer.find(m_delimiter);
      if (pos == std::string::npos) {
        // The tail may be the start of a delimiter whose rest comes with the next chunk, so one
        // byte less than a whole delimiter stays.
        std::size_t keep = m_delimiter.size() - 1;
        if (m_buffer.size() > keep) {
          m_skipped += m_buffer.size() - keep;
          m_buffer.erase(0, m_buffer.size() - keep);
        }
        if (m_skipped > k_max_preamble) return fail_with("no multipart boundary found in the body");
        return true;
      }
      m_buffer.erase(0, pos + m_delimiter.size());
      m_state = State::after_delimiter;
      break;
    }
    case State::after_delimiter:
      // Two bytes are needed to tell the closing `--` from the line break that comes before
      // another part's headers.
      if (m_buffer.size() < 2) return true;
      if (m_buffer.starts_with("--")) {
        m_state = State::epilogue;
        m_buffer.clear();
        return true;
      }
      if (!m_buffer.starts_with("\r\n")) return fail_with("malformed multipart delimiter line");
      m_buffer.erase(0, 2);
      m_state = State::headers;
      break;
    case State::headers: {
      std::size_t end;
      std::size_t skip;
      // A line break right here means a part without headers, so there are 2 bytes to skip instead
      // of the 4 that end a filled block.
      if (m_buffer.starts_with("\r\n")) {
        end = 0;
        skip = 2;
      } else {
        end = m_buffer.find("\r\n\r\n");
        skip = 4;
        if (end == std::string::npos) {
          if (m_buffer.size() > k_max_header_block) return fail_with("multipart part headers too long");
          return true;
        }
      }
      // One large chunk can bring an overlong block together with its end, which the size test
      // above does not see.
      if (end > k_max_header_block) return fail_with("multipart part headers too long");
      // This must be a copy: the next line erases the block from m_buffer, and start_part works on
      // views of it.
      std::string block = m_buffer.substr(0, end);
      m_buffer.erase(0, end + skip);
      if (!start_part(block)) return false;
      m_state = State::body;
      break;
    }
    case State::body: {
      std::size_t pos = m_buffer.find(m_delimiter);
      if (pos == std::string::npos) {
        // With boundary `X` the delimiter has 5 bytes, so 4 stay. Of `abc`, a line break and `--`
        // (7 bytes), the 3 bytes `abc` go out and the possible delimiter waits.
        std::size_t keep = m_delimiter.size() - 1;
        if (m_buffer.size() > keep) {
          std::size_t emit = m_buffer.size() - keep;
          // The view points into m_buffer, which is changed right after the call, so the callback
          // must copy what it wants to keep.
          if (!m_on_data(std::string_view(m_buffer).substr(0, emit))) {
            m_state = State::failed;
            return false;
          }
          m_buffer.erase(0, emit);
        }
        return true;
      }
      // `pos` is 0 when the part is empty or its data has already gone out. The data callback gets
      // no empty piece, so an empty part shows only through the part callback.
      if (pos > 0 && !m_on_data(std::string_view(m_buffer).substr(0, pos))) {
        m_state = State::failed;
        return false;
      }
      m_buffer.erase(0, pos + m_delimiter.size());
      m_state = State::after_delimiter;
      break;
    }
    case State::epilogue:
      return true;
    case State::failed:
      return false;
    }
  }
}

} // namespace cvk::devserver
