#include "commands/transfer_report.hpp"

#include "util/files.hpp"
#include "util/text.hpp"

#include <cstdio>

namespace cvk::commands {

TransferReport::TransferReport(std::string label, std::uint64_t total_bytes, std::size_t total_items, Reporter& lines)
    : m_progress(std::move(label), total_bytes, total_items), m_lines(lines) {}

void TransferReport::payload_bytes(std::int64_t change) {
  if (change >= 0) {
    m_progress.advance(static_cast<std::uint64_t>(change));
  } else {
    // take_back gets an unsigned amount, so the sign is dropped first: a change of -4096 takes
    // back 4096.
    m_progress.take_back(static_cast<std::uint64_t>(-change));
  }
}

void TransferReport::retrying(const backend::RetryNotice& notice) { m_progress.note(retry_line(notice)); }

void TransferReport::item_done(std::string_view line) {
  if (!line.empty()) {
    // Both streams usually end on the same terminal: the progress line makes way for the line.
    m_progress.erase();
    m_lines.line(line);
  }
  // Counted even when the line is empty: verify prints its own result, then passes {}.
  m_progress.item_done();
}

void TransferReport::line(std::string_view line) {
  m_progress.erase();
  m_lines.line(line);
}

void TransferReport::make_way() { m_progress.erase(); }

std::string retry_line(const backend::RetryNotice& notice) {
  // The URL may come from a released manifest, the reason from the server.
  std::string line = "Retrying " + notice.method + " " + escape_controls(notice.url);
  if (!notice.label.empty()) line += " for " + escape_controls(notice.label);
  line += " in " + std::to_string(notice.delay.count()) + " s (attempt " + std::to_string(notice.attempt) + " of " +
          std::to_string(notice.attempts) + "): " + escape_controls(notice.reason);
  return line;
}

void print_retry_notice(const backend::RetryNotice& notice) {
  const std::string line = retry_line(notice) + "\n";
  // Flushed first so that output still buffered appears before the notice on a shared terminal.
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

} // namespace cvk::commands
