#pragma once

#include "backend/transfers.hpp"
#include "util/progress.hpp"
#include "util/reporter.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace cvk::commands {

// How a command shows its transfers: one progress line for all of them on standard error (only on a terminal),
// a line on standard error for each transfer tried again, and its own lines (through `lines`) between them.
class TransferReport final : public backend::TransferEvents {
public:
  TransferReport(std::string label, std::uint64_t total_bytes, std::size_t total_items, Reporter& lines);

  void payload_bytes(std::int64_t change) override;
  void retrying(const backend::RetryNotice& notice) override;

  // One more item is done: tell `line` (nothing when empty) and count it.
  void item_done(std::string_view line);
  // Tell `line` of something that is not one of the items (a payload that is not sent), without counting it.
  void line(std::string_view line);
  // Erase the progress line, so that a line printed now is not mixed into it; it is drawn again on the next change.
  void make_way();

private:
  Progress m_progress;
  Reporter& m_lines;
};

// The line that tells of a transfer tried again: "Retrying POST <url> for "<label>" in 2 s (attempt 3 of 3):
// <reason>".
std::string retry_line(const backend::RetryNotice& notice);

// Print the retry line of `notice` on standard error.
void print_retry_notice(const backend::RetryNotice& notice);

} // namespace cvk::commands
