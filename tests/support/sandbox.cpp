#include "support/sandbox.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace cvk::test {

namespace fs = std::filesystem;

Sandbox::Sandbox() {
  std::string pattern = (fs::temp_directory_path() / "cvk-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  m_root = pattern;
  fs::create_directories(work());
  fs::create_directories(home());
}

Sandbox::~Sandbox() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  bool failed = info != nullptr && info->result() != nullptr && info->result()->Failed();
  if (failed) {
    std::cerr << "sandbox kept at " << m_root << "\n";
    return;
  }
  std::error_code ec;
  // Make everything removable again (tests take permissions away).
  for (auto it = fs::recursive_directory_iterator(m_root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(m_root, ec);
}

fs::path Sandbox::write(const fs::path& relative, const std::string& content) const {
  fs::path p = relative.is_absolute() ? relative : work() / relative;
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
  return p;
}

std::string Sandbox::read(const fs::path& relative) const {
  fs::path p = relative.is_absolute() ? relative : work() / relative;
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

fs::path cvk_binary() { return CVK_BINARY; }

namespace {

bool dropped_variable(const std::string& name) {
  if (name.rfind("CORVANE_", 0) == 0) return true;
  for (const char* d : k_proxy_variables)
    if (name == d) return true;
  return name == "NO_PROXY" || name == "no_proxy" || name == "HOME";
}

} // namespace

RunResult run_program(const Sandbox& sandbox, const std::vector<std::string>& args, const RunOptions& options) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string name = entry.substr(0, eq);
    if (!dropped_variable(name)) env[name] = entry.substr(eq + 1);
  }
  env["HOME"] = sandbox.home().string();
  // Temporary files (a release's backup manifest among them) stay inside the sandbox too.
  const fs::path tmp = sandbox.root() / "tmp";
  fs::create_directories(tmp);
  env["TMPDIR"] = tmp.string();
  for (const auto& [name, value] : options.env) {
    if (value)
      env[name] = *value;
    else
      env.erase(name);
  }
  std::vector<std::string> env_strings;
  for (const auto& [name, value] : env)
    env_strings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& s : env_strings)
    envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings = args;
  std::vector<char*> argv;
  for (auto& s : argv_strings)
    argv.push_back(s.data());
  argv.push_back(nullptr);
  fs::path cwd = options.cwd.empty() ? sandbox.work() : options.cwd;

  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) {
    // Without this a failed fork would read as a child that printed nothing and exited with status 0.
    const int error = errno;
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
      ::close(fd);
    throw std::runtime_error(std::string("fork failed: ") + std::strerror(error));
  }
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    if (::chdir(cwd.c_str()) != 0) _exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  std::string to_write = options.stdin_text;
  std::size_t written = 0;
  if (to_write.empty()) ::close(in_pipe[1]);
  RunResult result;
  bool out_open = true, err_open = true, in_open = !to_write.empty();
  char buffer[65536];
  while (out_open || err_open) {
    pollfd fds[3];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_open) {
      out_i = n;
      fds[n++] = {out_pipe[0], POLLIN, 0};
    }
    if (err_open) {
      err_i = n;
      fds[n++] = {err_pipe[0], POLLIN, 0};
    }
    if (in_open) {
      in_i = n;
      fds[n++] = {in_pipe[1], POLLOUT, 0};
    }
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto drain = [&](int index, int fd, std::string& sink, bool& open) {
      if (index < 0 || fds[index].revents == 0) return;
      ssize_t r = ::read(fd, buffer, sizeof buffer);
      if (r > 0)
        sink.append(buffer, static_cast<std::size_t>(r));
      else if (r == 0 || errno != EINTR)
        open = false;
    };
    drain(out_i, out_pipe[0], result.out, out_open);
    drain(err_i, err_pipe[0], result.err, err_open);
    if (in_i >= 0 && fds[in_i].revents != 0) {
      ssize_t w = ::write(in_pipe[1], to_write.data() + written, to_write.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      if (w < 0 || written == to_write.size()) {
        ::close(in_pipe[1]);
        in_open = false;
      }
    }
  }
  if (in_open) ::close(in_pipe[1]);
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

RunResult run_cvk(const Sandbox& sandbox, const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> full{cvk_binary().string()};
  full.insert(full.end(), args.begin(), args.end());
  return run_program(sandbox, full, options);
}

// The pid of the running cvk whose command line holds `marker`, or 0.
pid_t cvk_running_with(const std::string& marker) {
  const std::string wanted = std::filesystem::canonical(cvk_binary()).string();
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path() / "exe", ec).string() != wanted) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find(marker) != std::string::npos) return static_cast<pid_t>(std::stol(name));
  }
  return 0;
}

} // namespace cvk::test
