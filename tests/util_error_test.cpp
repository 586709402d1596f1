#include "util/error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace cvk {
namespace {

TEST(ErrorReport, Layouts) {
  struct Case {
    Error error;
    std::string expected;
  };
  Error root("root\ncause");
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
  for (int i = 0; i < 11; ++i)
    e = Error::wrap("level", e);
  std::string report = format_error_report(e);
  EXPECT_NE(report.find("\n   10: leaf\n"), std::string::npos);
  EXPECT_NE(report.find("\n    0: level\n"), std::string::npos);
}

} // namespace
} // namespace cvk
