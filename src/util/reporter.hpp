#pragma once

#include <cstdio>
#include <string_view>

namespace cvk {

// Where the lines that tell what a run does go. A command picks the stream and hands the reporter to the
// services it calls; a service says what happened through it and never writes to standard output itself.
class Reporter {
public:
  virtual ~Reporter() = default;
  // Write `text` and a line feed, in one piece.
  virtual void line(std::string_view text) = 0;
  // Write `text` as it is: the start of a line that a later call ends, or several whole lines at once.
  virtual void text(std::string_view text) = 0;
  // The file descriptor that a child process's own messages are handed to, so that they land among these lines.
  virtual int descriptor() const = 0;
};

enum class LineStream {
  standard_output,
  standard_error, // standard output carries a JSON document instead
};

// Writes the lines to standard output or standard error, flushed after every call. Control characters are
// escaped on the way (`escape_controls`; `text` keeps its line feeds), whoever forgot to escape them: what the
// lines carry is shown, never obeyed by the terminal.
class StreamReporter final : public Reporter {
public:
  explicit StreamReporter(LineStream stream);
  void line(std::string_view text) override;
  void text(std::string_view text) override;
  int descriptor() const override;

private:
  std::FILE* m_file;
};

} // namespace cvk
