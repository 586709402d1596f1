#pragma once

#include "util/reporter.hpp"

namespace cvk::test {

// The reporter of a command run without --json: the lines on standard output, where a test captures them.
inline Reporter& stdout_lines() {
  static StreamReporter s_lines(LineStream::standard_output);
  return s_lines;
}

} // namespace cvk::test
