/*
 * Finds programs and runs them as child processes, collecting what they print. A run creates the
 * pipes, describes the child's descriptors as spawn actions, starts it, reads its output to the
 * end and then waits for its exit status. The order matters: the parent has to drop its own write
 * ends before reading, and reads before waiting, or the two processes could block each other.
 */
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

// Read both pipes until each reaches end of file; polling keeps a child that fills one pipe from blocking.
Status drain(Fd& out_fd, std::string& out, Fd& err_fd, std::string& err) {
  std::array<char, 65536> buffer;
  while (out_fd || err_fd) {
    std::array<pollfd, 2> fds{};
    nfds_t count = 0;
    // Open pipes are packed from slot 0, so a slot does not stand for a fixed stream: once
    // standard output has ended, standard error moves to slot 0. These arrays map each slot back
    // to its descriptor and string.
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
      // Any event leads to a read, not just POLLIN: a hang-up without data then shows as a read of
      // 0 bytes.
      if (fds[i].revents == 0) continue;
      CVK_TRY_ASSIGN(std::size_t n, read_some(owners[i]->get(), buffer.data(), buffer.size()));
      // End of file empties the descriptor, which takes it out of the next round and finally ends
      // the loop.
      if (n == 0) {
        *owners[i] = Fd();
      } else {
        sinks[i]->append(buffer.data(), n);
      }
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

// A program that runs but fails is not an error here: it comes back with success set to false.
// Errors are kept for failures to start, read from or wait for the child.
Result<ProcessOutput> run_process(const std::vector<std::string>& args, ChildStderr stderr_mode) {
  if (args.empty() || args.front().empty()) return fail(system_error(ENOENT));
  CVK_TRY_ASSIGN(Pipe out_pipe, make_pipe());
  Pipe err_pipe;
  if (stderr_mode.captured()) {
    CVK_TRY_ASSIGN(err_pipe, make_pipe());
  }

  SpawnActions actions;
  if (!actions.ok()) return fail("cannot prepare the child process");
  // The child reads end of file at once instead of taking input meant for this process.
  int failed = ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (stderr_mode.captured()) {
    failed = failed || ::posix_spawn_file_actions_adddup2(actions.get(), out_pipe.write.get(), STDOUT_FILENO) ||
             ::posix_spawn_file_actions_adddup2(actions.get(), err_pipe.write.get(), STDERR_FILENO);
  } else {
    // The child's standard error joins ours (or our standard output) before its own standard output is redirected.
    failed = failed || ::posix_spawn_file_actions_adddup2(actions.get(), stderr_mode.fd(), STDERR_FILENO) ||
             ::posix_spawn_file_actions_adddup2(actions.get(), out_pipe.write.get(), STDOUT_FILENO);
  }
  if (failed) return fail("cannot prepare the child process");

  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  // The pointers borrow from args, which must stay unchanged until the spawn call returns.
  for (const auto& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, argv[0], actions.get(), nullptr, argv.data(), environ);
  if (rc != 0) return fail(system_error(rc));
  // While the parent holds a write end, the pipe never reaches end of file and drain would wait
  // forever.
  out_pipe.write = Fd();
  err_pipe.write = Fd();

  ProcessOutput output;
  Status drained = drain(out_pipe.read, output.out, err_pipe.read, output.err);
  // If draining failed, the child may still be writing; with the read ends closed its writes fail
  // instead of blocking, so the wait below isn't held up by a full pipe.
  out_pipe.read = Fd();
  err_pipe.read = Fd();
  // Waits before reporting a drain error, so that the child is not left as a zombie.
  CVK_TRY_ASSIGN(int status, wait_for(pid));
  if (!drained) return fail(drained.error());
  // Death by a signal counts as failure, because WIFEXITED is false then.
  output.success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return output;
}

} // namespace cvk::signing
