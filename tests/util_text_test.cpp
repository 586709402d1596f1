#include "util/text.hpp"

#include <gtest/gtest.h>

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

} // namespace
} // namespace cvk
