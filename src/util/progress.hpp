#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace cvk {

// One self-erasing progress line on standard error ("label  done / total  rate"), shown only when standard
// error is a terminal and the work is large enough to be worth it; otherwise it prints nothing at all.
class Progress {
public:
  Progress(std::string label, std::uint64_t total);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void advance(std::uint64_t bytes);

private:
  void draw(bool force);

  std::string m_label;
  std::uint64_t m_total;
  std::uint64_t m_done = 0;
  bool m_active;
  bool m_drawn = false;
  std::chrono::steady_clock::time_point m_start;
  std::chrono::steady_clock::time_point m_last_draw;
};

// Format a byte count for people: "512 B", "1.5 KiB", "3.2 GiB".
std::string human_bytes(double bytes);

} // namespace cvk
