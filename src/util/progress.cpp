#include "util/progress.hpp"

#include <cstdio>
#include <unistd.h>

namespace cvk {

namespace {

// Work that ends within a blink gets no line.
constexpr std::uint64_t k_min_total = 4u << 20;
constexpr auto k_redraw_interval = std::chrono::milliseconds(100);

} // namespace

std::string human_bytes(double bytes) {
  static const char* k_units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  char buf[32];
  if (unit == 0)
    std::snprintf(buf, sizeof buf, "%.0f %s", bytes, k_units[unit]);
  else
    std::snprintf(buf, sizeof buf, "%.1f %s", bytes, k_units[unit]);
  return buf;
}

Progress::Progress(std::string label, std::uint64_t total)
    : m_label(std::move(label)), m_total(total), m_active(total >= k_min_total && ::isatty(STDERR_FILENO) == 1),
      m_start(std::chrono::steady_clock::now()), m_last_draw(m_start) {}

Progress::~Progress() {
  if (m_drawn) {
    std::fputs("\r\x1b[K", stderr);
    std::fflush(stderr);
  }
}

void Progress::advance(std::uint64_t bytes) {
  m_done += bytes;
  if (m_active) draw(!m_drawn);
}

void Progress::draw(bool force) {
  auto now = std::chrono::steady_clock::now();
  if (!force && now - m_last_draw < k_redraw_interval) return;
  m_last_draw = now;
  double seconds = std::chrono::duration<double>(now - m_start).count();
  double rate = seconds > 0 ? static_cast<double>(m_done) / seconds : 0;
  std::string line = "\r" + m_label + "  " + human_bytes(static_cast<double>(m_done)) + " / " +
                     human_bytes(static_cast<double>(m_total)) + "  " + human_bytes(rate) + "/s\x1b[K";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  m_drawn = true;
}

} // namespace cvk
