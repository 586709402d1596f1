/*
 * Pins, character for character, how an error and its chain of causes are laid out as a report,
 * and how a file's name is put before a system error's message.
 */
#include "util/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace cvk {
namespace {

TEST(ErrorReport, Layouts) {
  struct Case {
    Error error;
    std::string expected;
  };
  Error root("root\ncause");
  // A lone cause is indented four spaces and not numbered; several count from 0, and their further
  // lines take seven spaces to align after "1: ".
  const Case cases[] = {
      {Error("plain"), "Error: plain\n"},
      {Error::wrap("invalid path", Error("path contains invalid UTF-8 characters")),
       "Error: invalid path\n\nCaused by:\n    path contains invalid UTF-8 characters\n"},
      {Error::wrap("head", Error("two\n\nlines")), "Error: head\n\nCaused by:\n    two\n    \n    lines\n"},
      {Error::wrap("a\nb", Error::wrap("first", root)),
       "Error: a\nb\n\nCaused by:\n    0: first\n    1: root\n       cause\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_error_report(c.error), c.expected);
}

TEST(ErrorReport, ElevenCausesKeepFiveWideIndex) {
  Error e("leaf");
  // Eleven wraps make twelve messages: the outermost is the head, the other ten levels are causes
  // 0 to 9, and the leaf is cause 10, the first two-digit index.
  for (int i = 0; i < 11; ++i)
    e = Error::wrap("level", e);
  std::string report = format_error_report(e);
  EXPECT_NE(report.find("\n   10: leaf\n"), std::string::npos);
  EXPECT_NE(report.find("\n    0: level\n"), std::string::npos);
}

TEST(ErrorAboutFile, ThePathJoinsThePlatformsWordsOnce) {
  // Asked of the platform, since the wording for an error number differs between C libraries.
  const std::string enoent = system_error(ENOENT).message();
  EXPECT_EQ(system_error(ENOENT, "rootfs.imgg").message(), "\"rootfs.imgg\": " + enoent);
  EXPECT_EQ(system_error(ENOENT, "rootfs.imgg").system_code(), ENOENT);
  EXPECT_EQ(system_error(ENOENT, "a\"b\\c\td").message(), "\"a\\\"b\\\\c\\td\": " + enoent);
  // Told of a second file (a caller further up), a named error keeps the first name; other errors are as they were.
  EXPECT_EQ(about_file(system_error(ENOSPC, "fw.img.corvanezstd"), "fw.img").message(),
            system_error(ENOSPC, "fw.img.corvanezstd").message());
  EXPECT_EQ(about_file(system_error(ENOSPC), "fw.img").message(), system_error(ENOSPC, "fw.img").message());
  EXPECT_EQ(about_file(Error("incomplete frame"), "fw.img").message(), "incomplete frame");
  EXPECT_FALSE(about_file(Error("incomplete frame"), "fw.img").names_file());
}

} // namespace
} // namespace cvk
