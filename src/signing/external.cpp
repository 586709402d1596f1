#include "signing/external.hpp"

#include "signing/process.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

#include <cerrno>
#include <unistd.h>

namespace cvk::signing {

namespace {

constexpr std::string_view k_external_failure = "executing external signing command";

// The longest single argument Linux passes to a program (MAX_ARG_STRLEN: 32 pages, its terminating NUL
// included); a longer one fails the start with "Argument list too long".
std::size_t longest_argument() {
  // sysconf gives -1 when it cannot answer, hence the fallback. With 4096-byte pages the result is
  // 32 * 4096 - 1 = 131071 bytes of text.
  long page = ::sysconf(_SC_PAGESIZE);
  return 32 * static_cast<std::size_t>(page > 0 ? page : 4096) - 1;
}

// The length of the Unicode white space character at the start of `s`, or 0.
std::size_t white_space_length(std::string_view s) {
  if (s.empty()) return 0;
  // Reading past the end yields 0, which matches none of the bytes tested below, so a sequence cut
  // short counts as no white space.
  auto b = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
  if (c == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;
  // These are U+2000 to U+200A, U+2028, U+2029 and U+202F, which share their first two UTF-8
  // bytes.
  if (c == 0xe2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8a) || b(2) == 0xa8 || b(2) == 0xa9 || b(2) == 0xaf)) {
    return 3;
  }
  if (c == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;
  if (c == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;
  return 0;
}

// The length of the character at the start of `s` (one byte for a stray one), for stepping over text.
std::size_t character_length(std::string_view s) {
  // Needs a non-empty `s`; both callers test that text is left before calling.
  auto lead = static_cast<unsigned char>(s[0]);
  std::size_t n = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
  for (std::size_t i = 1; i < n; ++i) {
    // A broken sequence counts as one byte, so the white space after it is still seen: for 0xe2
    // followed by a space the result is 1, not 3.
    if (i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xc0) != 0x80) return 1;
  }
  return n;
}

} // namespace

std::vector<std::string> split_at_white_space(std::string_view text) {
  std::vector<std::string> pieces;
  std::string piece;
  while (!text.empty()) {
    if (std::size_t ws = white_space_length(text); ws > 0) {
      if (!piece.empty()) pieces.push_back(std::move(piece));
      // A moved-from string has an unspecified value, so it is emptied before the next piece is
      // gathered.
      piece.clear();
      text.remove_prefix(ws);
    } else {
      std::size_t n = character_length(text);
      piece.append(text.substr(0, n));
      text.remove_prefix(n);
    }
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));
  return pieces;
}

std::string_view trim_white_space(std::string_view text) {
  while (std::size_t ws = white_space_length(text))
    text.remove_prefix(ws);
  // `end` stays just past the last character that is not white space: for "a b " it goes to 1,
  // then to 3, and the final space leaves it there. The result is a view into the caller's buffer.
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (std::size_t ws = white_space_length(text.substr(i)); ws > 0) {
      i += ws;
    } else {
      i += character_length(text.substr(i));
      end = i;
    }
  }
  return text.substr(0, end);
}

Status check_external_command(const std::optional<std::string>& command) {
  if (!command) return fail("no external signing command defined");
  const std::vector<std::string> args = split_at_white_space(*command);
  if (args.empty()) {
    return fail_wrapped(std::string(k_external_failure), Error("the command names no program to run"));
  }
  auto found = find_program(args.front());
  if (!found) {
    return fail_wrapped(std::string(k_external_failure),
                        Error("cannot run " + debug_quoted(args.front()) + ": " + found.error().message()));
  }
  return {};
}

Result<std::string> sign_external(const std::string& text, const std::optional<std::string>& command,
                                  Reporter& reporter) {
  if (!command) return fail("no external signing command defined");
  if (const std::size_t limit = longest_argument(); text.size() > limit) {
    return fail("the canonical manifest text is " + std::to_string(text.size()) + " bytes long, more than the " +
                std::to_string(limit) +
                " bytes that one argument of the external signing command can hold; a tree of many files can be "
                "released as one archive with `prepare --zip-target`, which keeps the manifest small");
  }
  std::vector<std::string> args = split_at_white_space(*command);
  const bool names_program = !args.empty();
  args.push_back(text);

  reporter.line("Executing external signing command");
  reporter.line("=====");
  // The program's messages (a prompt to touch a token, say) are shown as they come, each line escaped: they are
  // outside text and must not drive the terminal. A line that ends in CR LF shows without the CR.
  const ChildStderr messages = ChildStderr::by_line([&](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    reporter.line(escape_controls(line));
  });
  // With no program named, the canonical text must not be run in its place.
  auto run = names_program ? run_process(args, messages) : fail(system_error(ENOENT));
  if (!run) return fail_wrapped(std::string(k_external_failure), run.error());
  reporter.line("=====");
  std::string output = lossy_utf8(run->out);
  if (!run->success) {
    // The program's lines stay lines; anything else that would drive the terminal is shown escaped.
    reporter.text("stdout: " + escape_controls(output, LineFeeds::kept) + "\n");
    return fail(std::string(k_external_failure) + " - status code returned is non-zero");
  }
  return std::string(trim_white_space(output));
}

} // namespace cvk::signing
