#include "signing/process.hpp"

#include "util/files.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace cvk::signing {

namespace {

struct Pipe {
  Fd read;
  Fd write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  // Close-on-exec keeps these descriptors out of spawned programs; the copies made by dup2 don't
  // carry the flag and stay open. A write end leaked into another child would hold back end of
  // file.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(last_system_error());
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

class SpawnActions {
public:
  SpawnActions() { m_ok = ::posix_spawn_file_actions_init(&m_actions) == 0; }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  ~SpawnActions() {
    // Only a successfully initialised object may be destroyed.
    if (m_ok) ::posix_spawn_file_actions_destroy(&m_actions);
  }
  bool ok() const { return m_ok; }
  posix_spawn_file_actions_t* get() { return &m_actions; }

private:
  posix_spawn_file_actions_t m_actions{};
  bool m_ok = false;
};

// Reaps the child and returns the raw wait status, which still has to be decoded with the W...
// macros. A wait interrupted by a signal is resumed.
Result<int> wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(last_system_error());
  }
  return status;
}

// The longest piece of a line handed on at once: a child that writes without line feeds holds no more than this.
constexpr std::size_t k_longest_line = 64 * 1024;

// Where a piece of `text` of at most `limit` bytes may end without cutting a UTF-8 character in two.
std::size_t character_boundary(std::string_view text, std::size_t limit) {
  std::size_t end = limit;
  // A character is at most four bytes: three continuation bytes back at most.
  while (end > limit - 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
    --end;
  return end > 0 ? end : limit;
}

// Hand on the complete lines that `pending` holds (and, at `end`, the rest), keeping an unfinished one.
void hand_on_lines(std::string& pending, const ChildStderr::LineHandler& line, bool end) {
  std::size_t start = 0;
  for (;;) {
    const std::string_view rest = std::string_view(pending).substr(start);
    const std::size_t feed = rest.find('\n');
    if (feed != std::string_view::npos && feed <= k_longest_line) {
      line(rest.substr(0, feed));
      start += feed + 1;
    } else if (rest.size() > k_longest_line) {
      const std::size_t cut = character_boundary(rest, k_longest_line);
      line(rest.substr(0, cut));
      start += cut;
    } else {
      if (end && !rest.empty()) {
        line(rest);
        start = pending.size();
      }
      break;
    }
  }
  pending.erase(0, start);
}

// Read both pipes until each reaches end of file; polling keeps a child that fills one pipe from blocking.
// With `line`, what comes on the error pipe is handed on line by line instead of kept in `err`.
Status drain(Fd& out_fd, std::string& out, Fd& err_fd, std::string& err, const ChildStderr::LineHandler& line) {
  std::array<char, 65536> buffer;
  while (out_fd || err_fd) {
    std::array<pollfd, 2> fds{};
    nfds_t count = 0;
    Fd* owners[2] = {nullptr, nullptr};
    std::string* sinks[2] = {nullptr, nullptr};
    if (out_fd) {
      fds[count] = {out_fd.get(), POLLIN, 0};
      owners[count] = &out_fd;
      sinks[count++] = &out;
    }
    if (err_fd) {
      fds[count] = {err_fd.get(), POLLIN, 0};
      owners[count] = &err_fd;
      sinks[count++] = &err;
    }
    if (::poll(fds.data(), count, -1) < 0) {
      if (errno == EINTR) continue;
      return fail(last_system_error());
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      CVK_TRY_ASSIGN(std::size_t n, read_some(owners[i]->get(), buffer.data(), buffer.size()));
      if (n == 0) {
        *owners[i] = Fd();
      } else {
        sinks[i]->append(buffer.data(), n);
      }
      if (line && sinks[i] == &err) hand_on_lines(err, line, n == 0);
    }
  }
  return {};
}

// 0 when `path` is an executable regular file, else the reason as an errno value.
int executable_file(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return errno;
  // Directories often have execute permission too, so access alone would accept them.
  if (!S_ISREG(info.st_mode)) return EACCES;
  return ::access(path.c_str(), X_OK) == 0 ? 0 : errno;
}

} // namespace

Result<std::filesystem::path> find_program(const std::string& name) {
  if (name.empty()) return fail(system_error(ENOENT));
  // A name with a slash is a path already and is not searched for in PATH.
  if (name.find('/') != std::string::npos) {
    if (int err = executable_file(name); err != 0) return fail(system_error(err));
    return std::filesystem::path(name);
  }
  const char* path_variable = std::getenv("PATH");
  std::string_view directories = path_variable != nullptr ? path_variable : "/bin:/usr/bin";
  // As execvp reports it: a program found but not executable is a refused access, otherwise it is missing.
  int found_err = ENOENT;
  for (;;) {
    const std::size_t colon = directories.find(':');
    const std::string_view directory = directories.substr(0, colon);
    // An empty entry means the current directory: with ":/bin", "./name" is tried before
    // "/bin/name".
    const std::filesystem::path candidate = std::filesystem::path(directory.empty() ? "." : directory) / name;
    const int err = executable_file(candidate);
    if (err == 0) return candidate;
    // The search goes on after a refusal, since a later directory may hold a usable program.
    if (err == EACCES) found_err = EACCES;
    if (colon == std::string_view::npos) break;
    directories.remove_prefix(colon + 1);
  }
  return fail(system_error(found_err));
}

Result<ProcessOutput> run_process(const std::vector<std::string>& args, const ChildStderr& stderr_mode) {
  if (args.empty() || args.front().empty()) return fail(system_error(ENOENT));
  CVK_TRY_ASSIGN(Pipe out_pipe, make_pipe());
  CVK_TRY_ASSIGN(Pipe err_pipe, make_pipe());

  SpawnActions actions;
  if (!actions.ok()) return fail("cannot prepare the child process");
  int failed = ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  failed = failed || ::posix_spawn_file_actions_adddup2(actions.get(), out_pipe.write.get(), STDOUT_FILENO) ||
           ::posix_spawn_file_actions_adddup2(actions.get(), err_pipe.write.get(), STDERR_FILENO);
  if (failed) return fail("cannot prepare the child process");

  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, argv[0], actions.get(), nullptr, argv.data(), environ);
  if (rc != 0) return fail(system_error(rc));
  out_pipe.write = Fd();
  err_pipe.write = Fd();

  ProcessOutput output;
  Status drained = drain(out_pipe.read, output.out, err_pipe.read, output.err, stderr_mode.line_handler());
  out_pipe.read = Fd();
  err_pipe.read = Fd();
  CVK_TRY_ASSIGN(int status, wait_for(pid));
  if (!drained) return fail(drained.error());
  output.success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return output;
}

} // namespace cvk::signing
