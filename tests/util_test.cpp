/*
 * Checks the text of error reports, the repair and quoting of strings, and the atomic file write.
 * The report tests build chains of wrapped errors and compare the layout, the text tests compare
 * bytes, and the write test works in a sandbox directory of its own.
 */
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

#include "support/sandbox.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace cvk {
namespace {

TEST(ErrorReport, Layouts) {
  struct Case {
    Error error;
    std::string expected;
  };
  // A cause with a line break shows how continuation lines are indented under a numbered cause.
  Error root("root\ncause");
  const Case cases[] = {
      {Error("plain"), "Error: plain\n"},
      {Error::wrap("invalid path", Error("path contains invalid UTF-8 characters")),
       "Error: invalid path\n\nCaused by:\n    path contains invalid UTF-8 characters\n"},
      {Error::wrap("head", Error("two\n\nlines")), "Error: head\n\nCaused by:\n    two\n    \n    lines\n"},
      {Error::wrap("a\nb", Error::wrap("first", root)),
       "Error: a\nb\n\nCaused by:\n    0: first\n    1: root\n       cause\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_error_report(c.error), c.expected);
}

TEST(ErrorReport, ElevenCausesKeepFiveWideIndex) {
  Error e("leaf");
  // Eleven wraps around the leaf give one head and eleven causes: indexes 0 to 9 are "level" and
  // 10 is the leaf. The index is right-aligned to five columns, so 10 has one space less before it
  // than 0.
  for (int i = 0; i < 11; ++i) e = Error::wrap("level", e);
  std::string report = format_error_report(e);
  EXPECT_NE(report.find("\n   10: leaf\n"), std::string::npos);
  EXPECT_NE(report.find("\n    0: level\n"), std::string::npos);
}

TEST(Text, LossyUtf8ReplacesMaximalSubparts) {
  EXPECT_EQ(lossy_utf8("abc"), "abc");
  EXPECT_EQ(lossy_utf8("a\xffz"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(lossy_utf8("\xE2\x82"), "\xEF\xBF\xBD");            // truncated 3-byte sequence: one replacement
  // A3-byte lead ED cannot be followed by A0, so no two of these bytes form a valid start and each
  // is replaced by itself.
  EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"); // surrogate
  EXPECT_TRUE(is_valid_utf8("h\xC3\xA9llo"));
  // C0 AF is an overlong form of the slash, which UTF-8 forbids.
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));
}

TEST(Text, DebugQuoted) {
  EXPECT_EQ(debug_quoted("a\"b\\c\td\x01"), "\"a\\\"b\\\\c\\td\\u{1}\"");
  EXPECT_EQ(debug_quoted("/home/u/.minisign/minisign.key"), "\"/home/u/.minisign/minisign.key\"");
}

TEST(AtomicWrite, ReplacesAndRefuses) {
  test::Sandbox box;
  auto target = box.work() / "file.json";
  ASSERT_TRUE(write_file_atomic(target, "first"));
  ASSERT_TRUE(write_file_atomic(target, "second"));
  EXPECT_EQ(box.read(target), "second");
  // Exclusive mode must fail on an existing target and leave its content alone.
  auto refused = write_file_atomic(target, "third", WriteMode::exclusive);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "File exists (os error 17)");
  EXPECT_EQ(box.read(target), "second");
  // No temporary files are left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(box.work()), std::filesystem::directory_iterator()), 1);
  // Parent directories are not created on the way; the system's own error comes back.
  auto missing_dir = write_file_atomic(box.work() / "no" / "such" / "file", "x");
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().message(), "No such file or directory (os error 2)");
}

} // namespace
} // namespace cvk
