#include "util/progress.hpp"

#include "util/text.hpp"

#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace cvk {

namespace {

// Work that ends within a blink gets no line.
constexpr std::uint64_t k_min_total = 4u << 20;
constexpr auto k_redraw_interval = std::chrono::milliseconds(100);
// The time left is a guess worth showing only once the rate has settled a little.
constexpr auto k_estimate_after = std::chrono::seconds(1);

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

std::string human_duration(std::chrono::seconds duration) {
  const long long total = std::max<long long>(duration.count(), 0);
  const long long hours = total / 3600;
  const long long minutes = total / 60 % 60;
  const long long seconds = total % 60;
  char buf[48];
  if (hours > 0)
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", hours, minutes, seconds);
  else
    std::snprintf(buf, sizeof buf, "%lld:%02lld", minutes, seconds);
  return buf;
}

Progress::Progress(std::string label, std::uint64_t total_bytes, std::size_t total_items)
    : m_label(escape_controls(label)), m_total_bytes(total_bytes), m_total_items(total_items),
      m_active((total_bytes >= k_min_total || total_items > 1) && ::isatty(STDERR_FILENO) == 1),
      m_start(std::chrono::steady_clock::now()), m_last_draw(m_start) {}

Progress::~Progress() { erase(); }

void Progress::advance(std::uint64_t bytes) {
  m_bytes += bytes;
  if (m_active) draw(!m_drawn);
}

void Progress::take_back(std::uint64_t bytes) {
  m_bytes -= std::min(bytes, m_bytes);
  if (m_active) draw(!m_drawn);
}

void Progress::item_done() {
  ++m_items;
  if (m_active) draw(!m_drawn);
}

void Progress::erase() {
  if (!m_drawn) return;
  std::fputs("\r\x1b[K", stderr);
  std::fflush(stderr);
  m_drawn = false;
}

void Progress::note(std::string_view line) {
  erase();
  const std::string shown = escape_controls(line);
  std::fwrite(shown.data(), 1, shown.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  if (m_active) draw(true);
}

double Progress::fraction_done() const {
  if (m_total_bytes > 0) return std::min(1.0, static_cast<double>(m_bytes) / static_cast<double>(m_total_bytes));
  if (m_total_items > 0) return std::min(1.0, static_cast<double>(m_items) / static_cast<double>(m_total_items));
  return 0;
}

void Progress::draw(bool force) {
  auto now = std::chrono::steady_clock::now();
  if (!force && now - m_last_draw < k_redraw_interval) return;
  m_last_draw = now;
  const double seconds = std::chrono::duration<double>(now - m_start).count();
  const double rate = seconds > 0 ? static_cast<double>(m_bytes) / seconds : 0;
  std::string line = "\r" + m_label + "  ";
  if (m_total_items > 0) line += std::to_string(m_items) + "/" + std::to_string(m_total_items) + "  ";
  line += human_bytes(static_cast<double>(m_bytes));
  if (m_total_bytes > 0) line += " / " + human_bytes(static_cast<double>(m_total_bytes));
  const double fraction = fraction_done();
  if (m_total_bytes > 0 || m_total_items > 0) line += "  " + std::to_string(static_cast<int>(fraction * 100)) + "%";
  line += "  " + human_bytes(rate) + "/s";
  if (fraction > 0 && fraction < 1 && now - m_start >= k_estimate_after) {
    const double left = seconds * (1 - fraction) / fraction;
    line += "  " + human_duration(std::chrono::seconds(static_cast<long long>(left + 0.5))) + " left";
  }
  line += "\x1b[K";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  m_drawn = true;
}

} // namespace cvk
