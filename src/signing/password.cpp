#include "signing/password.hpp"

#include "signing/minisign.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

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

// The terminal settings to put back if the process is interrupted or stopped while echo is off, and the quiet
// ones to take up again when it continues. A signal handler may only touch plain data, so they live here,
// written before the handlers are installed.
int s_restore_fd = -1;
termios s_restore_settings{};
termios s_quiet_settings{};
constexpr int k_prompt_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int k_job_signals[] = {SIGTSTP, SIGCONT};
// The handlers that were there before the prompt's, for the prompt's handler to hand the signal on to.
struct sigaction s_before_prompt[std::size(k_prompt_signals)];

extern "C" void restore_terminal_and_exit(int signal_number, siginfo_t* info, void* context) {
  if (s_restore_fd >= 0) {
    ::tcsetattr(s_restore_fd, TCSANOW, &s_restore_settings);
    // The answer was not finished: end its line, so that the shell's prompt starts on a line of its own.
    (void)!::write(s_restore_fd, "\n", 1);
  }
  // A handler of the run's own (one that takes back what the run made, such as the directory of a new key) runs
  // next; it ends the process itself.
  for (std::size_t i = 0; i < std::size(k_prompt_signals); ++i) {
    if (k_prompt_signals[i] != signal_number) continue;
    const struct sigaction& before = s_before_prompt[i];
    if ((before.sa_flags & SA_SIGINFO) != 0) {
      if (before.sa_sigaction != nullptr) before.sa_sigaction(signal_number, info, context);
    } else if (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN && before.sa_handler != nullptr) {
      before.sa_handler(signal_number);
    }
  }
  _exit(128 + signal_number); // 130 for an interrupt, as shells report it
}

extern "C" void on_job_control(int signal_number);

void install_job_handler(int signal_number, struct sigaction* previous) {
  struct sigaction action {};
  action.sa_handler = on_job_control;
  action.sa_flags = SA_RESTART;
  sigfillset(&action.sa_mask);
  ::sigaction(signal_number, &action, previous);
}

// Ctrl-Z: the terminal gets its echo back while the process is stopped (the shell and whatever runs meanwhile
// show what is typed), then the process stops as it would have. On `fg` (SIGCONT) echo goes off again before
// the answer is read on.
extern "C" void on_job_control(int signal_number) {
  const int saved_errno = errno;
  if (signal_number == SIGTSTP) {
    if (s_restore_fd >= 0) ::tcsetattr(s_restore_fd, TCSANOW, &s_restore_settings);
    struct sigaction stop {};
    stop.sa_handler = SIG_DFL;
    sigemptyset(&stop.sa_mask);
    ::sigaction(SIGTSTP, &stop, nullptr);
    ::raise(SIGTSTP); // held until it is unblocked below
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, SIGTSTP);
    ::sigprocmask(SIG_UNBLOCK, &unblock, nullptr); // the process stops here; SIGCONT lets it go on
    install_job_handler(SIGTSTP, nullptr);
  }
  // Also when the stop was discarded (a process group that no shell can continue): echo stays off for the
  // rest of the answer either way.
  if (s_restore_fd >= 0) ::tcsetattr(s_restore_fd, TCSANOW, &s_quiet_settings);
  errno = saved_errno;
}

// Turns terminal echo off for its lifetime and restores the previous settings afterwards, also when an
// interrupt, hang-up or termination ends the process in between, and while it is stopped (Ctrl-Z).
class EchoOff {
public:
  explicit EchoOff(int fd) : m_fd(fd) {
    if (::tcgetattr(fd, &m_saved) != 0) return;
    termios quiet = m_saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL; // the user still sees the line end

    s_restore_settings = m_saved;
    s_quiet_settings = quiet;
    s_restore_fd = fd;
    struct sigaction action {};
    action.sa_sigaction = restore_terminal_and_exit;
    action.sa_flags = SA_SIGINFO;
    sigfillset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(k_prompt_signals); ++i) {
      ::sigaction(k_prompt_signals[i], nullptr, &s_before_prompt[i]);
      ::sigaction(k_prompt_signals[i], &action, &m_previous[i]);
    }
    for (std::size_t i = 0; i < std::size(k_job_signals); ++i) {
      install_job_handler(k_job_signals[i], &m_previous_job[i]);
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
      for (std::size_t i = 0; i < std::size(k_job_signals); ++i) {
        ::sigaction(k_job_signals[i], &m_previous_job[i], nullptr);
      }
      s_restore_fd = -1;
    }
  }

private:
  int m_fd;
  termios m_saved{};
  struct sigaction m_previous[std::size(k_prompt_signals)]{};
  struct sigaction m_previous_job[std::size(k_job_signals)]{};
  bool m_active = false;
};

// The controlling terminal, opened for the prompt; `no_terminal_error` when the process has none (a job in CI, a
// service, `setsid`): the password has to come from the command line or the environment then.
Result<Fd> open_terminal(const std::filesystem::path& key) {
  auto tty = open_file("/dev/tty", O_RDWR | O_NOCTTY);
  if (!tty) return fail(no_terminal_error(key));
  return tty;
}

} // namespace

Error no_terminal_error(const std::filesystem::path& key) {
  return Error("no terminal to ask for the password of " + debug_quoted(lossy_path(key)) +
               ": give it with -p or CORVANE_KEY_PASS");
}

Status check_terminal(const std::filesystem::path& key) {
  CVK_TRY(open_terminal(key));
  return {};
}

Result<SecretBytes> prompt_password(std::string_view prompt, const std::filesystem::path& key, Reporter& reporter) {
  CVK_TRY_ASSIGN(Fd tty, open_terminal(key));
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
  if (password.empty()) reporter.line("<empty>");
  return password;
}

} // namespace cvk::signing
