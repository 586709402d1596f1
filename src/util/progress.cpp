#include "util/progress.hpp"

#include "util/text.hpp"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <unistd.h>

namespace cvk {

namespace {

// Work that ends within a blink gets no line.
constexpr std::uint64_t k_min_total = 4u << 20;
constexpr auto k_redraw_interval = std::chrono::milliseconds(100);
// The time left is a guess worth showing only once the rate has settled a little.
constexpr auto k_estimate_after = std::chrono::seconds(1);
constexpr char k_erase[] = "\r\x1b[K";

// An interrupt while a line is shown would leave it half-overwritten by the shell's prompt ("... 0:06 left^C"):
// while any line may be drawn, these signals erase it first. A signal handler may only touch plain data, so the
// state lives here.
constexpr int k_signals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction s_previous[std::size(k_signals)];
bool s_handled[std::size(k_signals)] = {};
std::atomic<bool> s_line_shown{false};
std::mutex s_install_mutex;
int s_lines_alive = 0; // Progress objects on a terminal; the handlers are in place while there are any

extern "C" void erase_line_then_go_on(int signal_number, siginfo_t* info, void* context) {
  if (s_line_shown.exchange(false)) {
    const ssize_t written = ::write(STDERR_FILENO, k_erase, sizeof k_erase - 1);
    (void)written;
  }
  std::size_t i = 0;
  while (i < std::size(k_signals) && k_signals[i] != signal_number)
    ++i;
  if (i == std::size(k_signals)) return;
  const struct sigaction& previous = s_previous[i];
  if ((previous.sa_flags & SA_SIGINFO) != 0) {
    previous.sa_sigaction(signal_number, info, context);
  } else if (previous.sa_handler == SIG_DFL) {
    // The default action, as if the line had never been there: the signal is blocked while this handler runs,
    // so it ends the process as soon as the handler returns.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    ::sigaction(signal_number, &default_action, nullptr);
    ::raise(signal_number);
  } else if (previous.sa_handler != SIG_IGN) {
    previous.sa_handler(signal_number);
  }
}

void take_signals() {
  std::lock_guard lock(s_install_mutex);
  if (s_lines_alive++ > 0) return;
  for (std::size_t i = 0; i < std::size(k_signals); ++i) {
    ::sigaction(k_signals[i], nullptr, &s_previous[i]);
    // An ignored signal (nohup) stays ignored.
    s_handled[i] = (s_previous[i].sa_flags & SA_SIGINFO) != 0 || s_previous[i].sa_handler != SIG_IGN;
    if (!s_handled[i]) continue;
    struct sigaction action {};
    action.sa_sigaction = erase_line_then_go_on;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigfillset(&action.sa_mask);
    ::sigaction(k_signals[i], &action, nullptr);
  }
}

void give_signals_back() {
  std::lock_guard lock(s_install_mutex);
  if (--s_lines_alive > 0) return;
  for (std::size_t i = 0; i < std::size(k_signals); ++i) {
    if (s_handled[i]) ::sigaction(k_signals[i], &s_previous[i], nullptr);
  }
}

} // namespace

bool progress_lines_wanted() {
  if (::isatty(STDERR_FILENO) != 1) return false;
  const char* term = std::getenv("TERM");
  return term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
}

std::string human_bytes(double bytes) {
  static const char* k_units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  // Division stops at the last unit, so larger values stay in TiB; 1536 becomes "1.5 KiB".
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
  // A negative duration counts as zero. 3723 seconds split into 1, 2 and 3, giving "1:02:03".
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
      m_terminal(progress_lines_wanted()), m_start(std::chrono::steady_clock::now()), m_last_draw(m_start) {
  if (m_terminal) take_signals();
}

Progress::~Progress() {
  erase();
  if (m_terminal) give_signals_back();
}

void Progress::advance(std::uint64_t bytes) {
  m_bytes += bytes;
  changed();
}

void Progress::take_back(std::uint64_t bytes) {
  m_bytes -= std::min(bytes, m_bytes);
  changed();
}

void Progress::item_done() {
  ++m_items;
  changed();
}

void Progress::changed() {
  if (m_terminal && worth_showing()) draw(!m_drawn);
}

void Progress::erase() {
  if (!m_drawn) return;
  std::fputs(k_erase, stderr);
  std::fflush(stderr);
  m_drawn = false;
  s_line_shown.store(false);
}

void Progress::note(std::string_view line) {
  erase();
  const std::string shown = escape_controls(line);
  std::fwrite(shown.data(), 1, shown.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  if (m_terminal && worth_showing()) draw(true);
}

bool Progress::worth_showing() const {
  if (m_total_bytes > 0) return m_total_bytes >= k_min_total || m_total_items > 1;
  return m_total_items > 1 || m_bytes >= k_min_total;
}

double Progress::fraction_done() const {
  if (m_total_bytes > 0) return std::min(1.0, static_cast<double>(m_bytes) / static_cast<double>(m_total_bytes));
  if (m_total_items > 1) return std::min(1.0, static_cast<double>(m_items) / static_cast<double>(m_total_items));
  return 0;
}

void Progress::draw(bool force) {
  auto now = std::chrono::steady_clock::now();
  if (!force && now - m_last_draw < k_redraw_interval) return;
  m_last_draw = now;
  const double seconds = std::chrono::duration<double>(now - m_start).count();
  const double rate = seconds > 0 ? static_cast<double>(m_bytes) / seconds : 0;
  std::string line = "\r" + m_label + "  ";
  if (m_total_items > 1) line += std::to_string(m_items) + "/" + std::to_string(m_total_items) + "  ";
  line += human_bytes(static_cast<double>(m_bytes));
  if (m_total_bytes > 0) line += " / " + human_bytes(static_cast<double>(m_total_bytes));
  const double fraction = fraction_done();
  if (m_total_bytes > 0 || m_total_items > 1) line += "  " + std::to_string(static_cast<int>(fraction * 100)) + "%";
  line += "  " + human_bytes(rate) + "/s";
  if (fraction > 0 && fraction < 1 && now - m_start >= k_estimate_after) {
    const double left = seconds * (1 - fraction) / fraction;
    line += "  " + human_duration(std::chrono::seconds(static_cast<long long>(left + 0.5))) + " left";
  }
  line += "\x1b[K";
  // Marked before it is written, so that a signal arriving meanwhile still erases what reached the terminal.
  s_line_shown.store(true);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  m_drawn = true;
}

} // namespace cvk
