#include "util/reporter.hpp"

#include <gtest/gtest.h>

#include <string>

namespace cvk {
namespace {

// The last stop before the terminal: a line that forgot to escape what it carries is escaped here, on either
// stream; text of whole lines keeps its line feeds, nothing else that drives the terminal.
TEST(StreamReporter, EscapesWhatALineForgot) {
  ::testing::internal::CaptureStdout();
  StreamReporter out(LineStream::standard_output);
  out.line("Processed file tree/evil \x1B]0;PWNED\x07 \x1B[2J.txt");
  out.line("plain line");
  out.text("Processed file a\nProcessed file b\r\x1B[1A\n");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Processed file tree/evil \\u{1b}]0;PWNED\\u{7} \\u{1b}[2J.txt\nplain line\n"
            "Processed file a\nProcessed file b\\r\\u{1b}[1A\n");

  ::testing::internal::CaptureStderr();
  StreamReporter err(LineStream::standard_error);
  err.line("app.bin: ok\n\xC2\x9B"
           "2J");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "app.bin: ok\\n\\u{9b}2J\n");
}

} // namespace
} // namespace cvk
