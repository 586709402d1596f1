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
