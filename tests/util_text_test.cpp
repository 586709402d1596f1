#include "util/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace cvk {
namespace {

TEST(Text, LossyUtf8ReplacesMaximalSubparts) {
  EXPECT_EQ(lossy_utf8("abc"), "abc");
  EXPECT_EQ(lossy_utf8("a\xffz"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(lossy_utf8("\xE2\x82"), "\xEF\xBF\xBD"); // truncated 3-byte sequence: one replacement
  EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"); // surrogate
  EXPECT_TRUE(is_valid_utf8("h\xC3\xA9llo"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));
}

TEST(Text, DebugQuoted) {
  EXPECT_EQ(debug_quoted("a\"b\\c\td\x01"), "\"a\\\"b\\\\c\\td\\u{1}\"");
  EXPECT_EQ(debug_quoted("/home/u/.minisign/minisign.key"), "\"/home/u/.minisign/minisign.key\"");
  // C1 controls (CSI) and bytes that are no UTF-8 never reach the terminal as they are.
  EXPECT_EQ(debug_quoted("x\xC2\x9B"
                         "2Jy\xFF"),
            "\"x\\u{9b}2Jy\xEF\xBF\xBD\"");
  EXPECT_EQ(debug_quoted("a\xE2\x80\xAE"
                         "b\xEF\xBB\xBF"),
            "\"a\\u{202e}b\\u{feff}\"");
}

// Outside text shown on a terminal: printable text exactly as it is, every control character as an escape, so a
// name can neither rewrite earlier lines nor talk to the terminal.
TEST(Text, EscapeControlsLeavesPrintableTextAlone) {
  const struct {
    std::string text;
    std::string shown;
    LineFeeds line_feeds = LineFeeds::escaped;
  } cases[] = {
      {"localfs/etc/app.conf", "localfs/etc/app.conf"},
      {"back\\slash \"quoted\" {braces} ~", "back\\slash \"quoted\" {braces} ~"},
      {"h\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xC2\xA0nbsp \xF0\x9F\x98\x80",
       "h\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xC2\xA0nbsp \xF0\x9F\x98\x80"},
      {"", ""},
      {"evil \x1B]0;PWNED\x07 \x1B[2J.txt", "evil \\u{1b}]0;PWNED\\u{7} \\u{1b}[2J.txt"},
      {"\x1B[1A\x1B[2K\rsignature: ok\napp.bin: ok\x1B[8m",
       "\\u{1b}[1A\\u{1b}[2K\\rsignature: ok\\napp.bin: ok\\u{1b}[8m"},
      {std::string("tab\tnul\0del\x7F", 12), "tab\\tnul\\0del\\u{7f}"},
      {"c1 \xC2\x80 \xC2\x9B"
       "6n \xC2\x9F",
       "c1 \\u{80} \\u{9b}6n \\u{9f}"},
      {"raw csi \x9B"
       "2J and \xFF\xFE",
       "raw csi \xEF\xBF\xBD"
       "2J and \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"line one\nline two\r\n\x1B[2J", "line one\nline two\\r\n\\u{1b}[2J", LineFeeds::kept},
      // Characters that reorder the text around them or hide in it: "invoice<RLO>fdp.exe" would show as
      // "invoiceexe.pdf".
      {"invoice\xE2\x80\xAE"
       "fdp.exe",
       "invoice\\u{202e}fdp.exe"},
      {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD \xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9 "
       "\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C",
       "\\u{202a}\\u{202b}\\u{202c}\\u{202d} \\u{2066}\\u{2067}\\u{2068}\\u{2069} \\u{200e}\\u{200f}\\u{61c}"},
      {"one\xE2\x80\xA8two\xE2\x80\xA9three", "one\\u{2028}two\\u{2029}three", LineFeeds::kept},
      {"a\xE2\x80\x8B"
       "b\xE2\x81\xA0"
       "c\xEF\xBB\xBF"
       "d",
       "a\\u{200b}b\\u{2060}c\\u{feff}d"},
      // The joiners shape Persian and Indic text and emoji sequences, and the neighbours of the escaped ranges are
      // ordinary characters.
      {"\xD9\x85\xDB\x8C\xE2\x80\x8C\xD8\xAE\xD9\x88\xD8\xA7\xD9\x87\xD9\x85 "
       "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB",
       "\xD9\x85\xDB\x8C\xE2\x80\x8C\xD8\xAE\xD9\x88\xD8\xA7\xD9\x87\xD9\x85 "
       "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB"},
      {"\xD8\x9B\xD8\x9D \xE2\x80\xA7\xE2\x80\xAF \xE2\x81\xB0 \xEF\xBB\xBE\xEF\xBC\xA1",
       "\xD8\x9B\xD8\x9D \xE2\x80\xA7\xE2\x80\xAF \xE2\x81\xB0 \xEF\xBB\xBE\xEF\xBC\xA1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_controls(c.text, c.line_feeds), c.shown) << debug_quoted(c.text);
    // Escaping what is escaped changes nothing: a line escaped at its source passes the last sink unchanged.
    EXPECT_EQ(escape_controls(c.shown, c.line_feeds), c.shown) << debug_quoted(c.text);
  }
  EXPECT_EQ(escaped_path("tree/a\x1B[2J\xFF"), "tree/a\\u{1b}[2J\xEF\xBF\xBD");
}

// A text checked in pieces, cut anywhere (inside a character too), is judged as the whole text is; ASCII runs of
// eight bytes and more, read a word at a time, are cut around their non-ASCII bytes as well.
TEST(Text, Utf8CheckedInPiecesAsWhole) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"plain ascii, longer than a word", true},
      {"h\xC3\xA9llo w\xE2\x82\xAC and \xF0\x9F\x98\x80 after a run of ascii", true},
      {"abcdefg\xC3\xA9", true},
      {"", true},
      {"overlong \xC0\xAF", false},
      {"overlong \xE0\x80\xAF", false},
      {"surrogate \xED\xA0\x80 here", false},
      {"too high \xF4\x90\x80\x80", false},
      {"cut at the end \xE2\x82", false},
      {"cut four \xF0\x9F\x98", false},
      {"lone continuation abcdefgh\x80ijklmnop", false},
      {"lead then ascii \xE2(abc", false},
      {"\xFF", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_valid_utf8(c.text), c.valid);
    for (std::size_t i = 0; i <= c.text.size(); ++i) {
      for (std::size_t j = i; j <= c.text.size(); ++j) {
        Utf8Check check;
        check.add(std::string_view(c.text).substr(0, i));
        check.add(std::string_view(c.text).substr(i, j - i));
        check.add(std::string_view(c.text).substr(j));
        EXPECT_EQ(check.valid(), c.valid) << "cut at " << i << " and " << j;
      }
    }
  }
}

} // namespace
} // namespace cvk
