#include "signing/password.hpp"

#include "signing/minisign.hpp"
#include "util/files.hpp"

#include <sodium.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <iterator>
#include <termios.h>
#include <unistd.h>

namespace cvk::signing {

namespace {

// The terminal settings to put back if the process is interrupted while echo is off. A signal handler may
// only touch plain data, so they live here, written before the handlers are installed.
int s_restore_fd = -1;
termios s_restore_settings{};
constexpr int k_prompt_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void restore_terminal_and_exit(int signal_number) {
  if (s_restore_fd >= 0) {
    ::tcsetattr(s_restore_fd, TCSANOW, &s_restore_settings);
    // The answer was not finished: end its line, so that the shell's prompt starts on a line of its own.
    (void)!::write(s_restore_fd, "\n", 1);
  }
  _exit(128 + signal_number); // 130 for an interrupt, as shells report it
}

// Turns terminal echo off for its lifetime and restores the previous settings afterwards, also when an
// interrupt, hang-up or termination ends the process in between.
class EchoOff {
public:
  explicit EchoOff(int fd) : m_fd(fd) {
    if (::tcgetattr(fd, &m_saved) != 0) return;
    termios quiet = m_saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL; // the user still sees the line end

    s_restore_settings = m_saved;
    s_restore_fd = fd;
    struct sigaction action {};
    action.sa_handler = restore_terminal_and_exit;
    sigfillset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(k_prompt_signals); ++i) {
      ::sigaction(k_prompt_signals[i], &action, &m_previous[i]);
    }
    // TCSANOW: an answer typed ahead of the prompt is kept, not flushed.
    m_active = ::tcsetattr(fd, TCSANOW, &quiet) == 0;
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  ~EchoOff() {
    if (m_active) ::tcsetattr(m_fd, TCSANOW, &m_saved);
    if (s_restore_fd == m_fd) {
      for (std::size_t i = 0; i < std::size(k_prompt_signals); ++i) {
        ::sigaction(k_prompt_signals[i], &m_previous[i], nullptr);
      }
      s_restore_fd = -1;
    }
  }

private:
  int m_fd;
  termios m_saved{};
  struct sigaction m_previous[std::size(k_prompt_signals)]{};
  bool m_active = false;
};

} // namespace

Result<SecretBytes> prompt_password(std::string_view prompt) {
  CVK_TRY_ASSIGN(Fd tty, open_file("/dev/tty", O_RDWR | O_NOCTTY));
  EchoOff echo_off(tty.get());
  CVK_TRY(write_all(tty.get(), prompt));

  // One byte more than allowed, so that an over-long answer is recognised without keeping it.
  std::array<unsigned char, minisign::k_password_max_bytes + 1> buffer{};
  std::size_t length = 0;
  bool too_long = false;
  Status status;
  for (;;) {
    char c;
    auto n = read_some(tty.get(), &c, 1);
    if (!n) {
      status = fail(n.error());
      break;
    }
    if (*n == 0 || c == '\n') break;
    if (length < buffer.size()) {
      buffer[length++] = static_cast<unsigned char>(c);
    } else {
      too_long = true;
    }
    c = 0;
  }
  if (!too_long && length == buffer.size()) too_long = true;
  if (length > 0 && buffer[length - 1] == '\r') --length;

  SecretBytes password(length);
  for (std::size_t i = 0; i < length; ++i)
    password.data()[i] = buffer[i];
  sodium_memzero(buffer.data(), buffer.size());
  if (!status) return fail(status.error());
  if (too_long) return fail("passphrase can't exceed 1024 bytes length");
  if (password.empty()) print_line("<empty>");
  return password;
}

} // namespace cvk::signing
