#include "util/reporter.hpp"

#include "util/text.hpp"

#include <string>
#include <unistd.h>

namespace cvk {

StreamReporter::StreamReporter(LineStream stream) : m_file(stream == LineStream::standard_output ? stdout : stderr) {}

// The last stop before the terminal: a control character that reached a line unescaped (a name or a message from
// outside that its line forgot to escape) is escaped here, so that it is shown and never obeyed.
void StreamReporter::line(std::string_view text) {
  const std::string shown = escape_controls(text);
  std::fwrite(shown.data(), 1, shown.size(), m_file);
  std::fputc('\n', m_file);
  std::fflush(m_file);
}

void StreamReporter::text(std::string_view text) {
  const std::string shown = escape_controls(text, LineFeeds::kept);
  std::fwrite(shown.data(), 1, shown.size(), m_file);
  std::fflush(m_file);
}

int StreamReporter::descriptor() const { return m_file == stdout ? STDOUT_FILENO : STDERR_FILENO; }

} // namespace cvk
