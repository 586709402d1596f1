/*
 * Starts the development server as a child process and learns its address from what it prints. The
 * constructor spawns it with port 0, reads its standard output through a pipe until the "listening
 * on" line is complete, and takes URL and port from that line. Standard error goes to a file
 * beside the data directory, which log() reads. stop() ends and reaps the child, and the
 * destructor calls it too.
 */
#include "support/devserver_process.hpp"

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace cvk::test {

namespace fs = std::filesystem;

fs::path devserver_binary() {
#ifdef CVK_DEVSERVER_BINARY
  return CVK_DEVSERVER_BINARY;
#else
  return {};
#endif
}

DevServerProcess::DevServerProcess(const fs::path& data_dir, const std::string& token,
                                   const std::vector<std::string>& extra) {
  m_log = data_dir.string() + ".log";
  std::vector<std::string> args = {devserver_binary().string(), "--port",  "0",  "--data-dir",
                                   data_dir.string(),           "--token", token};
  args.insert(args.end(), extra.begin(), extra.end());
  // The pointers refer to the strings in args, which must not change until the spawn is done.
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  // Close-on-exec keeps both pipe ends out of the child; the copy made as descriptor 1 does not
  // carry the flag.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, m_log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  int rc = ::posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error(std::string("cannot start cvk-devserver: ") + std::strerror(rc));
  }

  std::string seen;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Waits for the newline too, or a port cut off between two reads could be taken as whole.
  while (seen.find("listening on ") == std::string::npos ||
         seen.find('\n', seen.find("listening on ")) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[512];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  // The server prints nothing more on standard output; a write after this close fails harmlessly.
  ::close(out[0]);
  auto at = seen.find("listening on ");
  auto end = at == std::string::npos ? at : seen.find('\n', at);
  if (end == std::string::npos) {
    // The destructor does not run when a constructor throws, so the child is ended here.
    stop();
    throw std::runtime_error("cvk-devserver did not start: " + seen + log());
  }
  m_banner = seen.substr(0, end + 1);
  m_url = seen.substr(at + 13, end - at - 13);
  m_port = std::stoi(m_url.substr(m_url.rfind(':') + 1));
}

DevServerProcess::~DevServerProcess() { stop(); }

int DevServerProcess::stop() {
  // Makes a second call harmless: once reaped, the pid is -1.
  if (m_pid <= 0) return -1;
  ::kill(m_pid, SIGTERM);
  int status = 0;
  ::waitpid(m_pid, &status, 0);
  m_pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string DevServerProcess::log() const {
  std::ifstream f(m_log);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

} // namespace cvk::test
