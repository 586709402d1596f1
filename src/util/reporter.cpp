/*
 * Writes report text to the C stream chosen at construction and flushes each time, so that it does
 * not linger behind a child's output on the same descriptor.
 */
#include "util/reporter.hpp"

#include <unistd.h>

namespace cvk {

StreamReporter::StreamReporter(LineStream stream) : m_file(stream == LineStream::standard_output ? stdout : stderr) {}

void StreamReporter::line(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), m_file);
  std::fputc('\n', m_file);
  std::fflush(m_file);
}

void StreamReporter::text(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), m_file);
  std::fflush(m_file);
}

int StreamReporter::descriptor() const { return m_file == stdout ? STDOUT_FILENO : STDERR_FILENO; }

} // namespace cvk
