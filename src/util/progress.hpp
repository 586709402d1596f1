#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace cvk {

// One self-erasing progress line on standard error, drawn only where it can be erased again: when standard
// error is a terminal whose TERM is set and not "dumb" (never into a log, a pipe or a dumb terminal), and only
// when the work is large enough to be worth it; otherwise it prints nothing at all. It reads
//   "label  12/500  3.0 MiB / 40.0 MiB  7%  1.2 MiB/s  0:31 left"
// where the count of items appears only when there are several, "/ total" only when the total of bytes is known
// (the percent and the time left then follow the items), and work of an unknown size is shown once its bytes
// make it worth it. While a line may be shown, SIGINT, SIGTERM and SIGHUP first erase it, then take their
// usual course (the handler that was there before, or the default action). One thread draws it.
class Progress {
public:
  Progress(std::string label, std::uint64_t total_bytes, std::size_t total_items = 0);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Count `bytes` more as done.
  void advance(std::uint64_t bytes);
  // Count `bytes` counted before as not done after all (work that starts over).
  void take_back(std::uint64_t bytes);
  // Count one more item as done.
  void item_done();
  // Erase the line, if it is shown, so that other output can take its place; the next change draws it again.
  void erase();
  // Print `line` and a line feed on standard error, above the progress line.
  void note(std::string_view line);

private:
  void changed();
  void draw(bool force);
  bool worth_showing() const;
  double fraction_done() const;

  std::string m_label;
  std::uint64_t m_total_bytes;
  std::size_t m_total_items;
  std::uint64_t m_bytes = 0;
  std::size_t m_items = 0;
  bool m_terminal;
  bool m_drawn = false;
  std::chrono::steady_clock::time_point m_start;
  std::chrono::steady_clock::time_point m_last_draw;
};

// Whether standard error is where progress lines are drawn: a terminal whose TERM is set and not "dumb".
bool progress_lines_wanted();

// Format a byte count for people: "512 B", "1.5 KiB", "3.2 GiB".
std::string human_bytes(double bytes);

// Format a duration for people: "0:07", "12:30", "1:02:03".
std::string human_duration(std::chrono::seconds duration);

} // namespace cvk
