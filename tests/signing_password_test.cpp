// The password prompt, driven through a pseudo-terminal as a user would type.

#include "assets/compress.hpp"
#include "manifest/manifest.hpp"
#include "signing/minisign.hpp"
#include "signing/sign.hpp"
#include "util/files.hpp"

#include "support/fake_backend.hpp"
#include "support/multipart.hpp"
#include "support/sandbox.hpp"
#include "support/scoped_env.hpp"
#include "support/stdout_lines.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace cvk::signing {
namespace {

using test::Sandbox;

struct Exchange {
  std::string wait_for; // text the program shows
  std::string type;     // what the user then types
};

struct TerminalRun {
  int exit_code = -1;
  std::string transcript;  // everything the terminal showed, line ends as "\n"
  bool echo_after = false; // whether the terminal echoes typing once the program is gone
};

// A cvk command line run in the sandbox, made ready before a fork: the child only changes directory and
// environment and runs it.
class SandboxedCvk {
public:
  SandboxedCvk(const Sandbox& sandbox, const std::vector<std::string>& args)
      : m_home(sandbox.home().string()), m_work(sandbox.work().string()) {
    m_strings.push_back(test::cvk_binary().string());
    m_strings.insert(m_strings.end(), args.begin(), args.end());
    for (auto& a : m_strings)
      m_argv.push_back(a.data());
    m_argv.push_back(nullptr);
  }
  SandboxedCvk(const SandboxedCvk&) = delete;
  SandboxedCvk& operator=(const SandboxedCvk&) = delete;

  // In the child: the sandbox's work directory and home, no CORVANE_ key settings, then cvk.
  [[noreturn]] void exec() {
    if (::chdir(m_work.c_str()) != 0) _exit(126);
    ::setenv("HOME", m_home.c_str(), 1);
    for (const char* name : {"CORVANE_TOKEN", "CORVANE_KEY", "CORVANE_KEY_PASS"})
      ::unsetenv(name);
    ::execv(m_argv[0], m_argv.data());
    _exit(127);
  }

private:
  std::string m_home;
  std::string m_work;
  std::vector<std::string> m_strings;
  std::vector<char*> m_argv;
};

// Run cvk on a fresh pseudo-terminal (its standard streams and /dev/tty), answering each prompt in turn.
TerminalRun run_in_terminal(const Sandbox& sandbox, const std::vector<std::string>& args,
                            const std::vector<Exchange>& script) {
  SandboxedCvk command(sandbox, args);
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) command.exec();
  TerminalRun run;
  if (pid < 0) return run;
  std::string raw;
  std::size_t step = 0, seen = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  char buffer[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    if (step < script.size()) {
      auto at = raw.find(script[step].wait_for, seen);
      if (at != std::string::npos) {
        seen = at + script[step].wait_for.size();
        (void)write_all(master, script[step].type);
        ++step;
        continue;
      }
    }
    pollfd fd{master, POLLIN, 0};
    if (::poll(&fd, 1, 200) <= 0) continue;
    ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n > 0) {
      raw.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break; // EIO: the program closed the terminal
    }
  }
  termios after{};
  if (::tcgetattr(master, &after) == 0) run.echo_after = (after.c_lflag & ECHO) != 0;
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    run.transcript.push_back(raw[i]);
  }
  return run;
}

Result<minisign::KeyPair> open_key(const std::filesystem::path& path, std::string_view password) {
  CVK_TRY_ASSIGN(std::string text, read_file(path));
  CVK_TRY_ASSIGN(minisign::EncryptedKey key, minisign::parse_secret_key_file(text));
  return minisign::decrypt_secret_key(key, SecretBytes(password));
}

TEST(PasswordPrompt, KeygenAsksTwiceWithoutEchoThenReusesWithOneAsk) {
  Sandbox sandbox;
  const auto key = sandbox.home() / ".minisign/minisign.key";
  auto created =
      run_in_terminal(sandbox, {"keygen"}, {{"Password: ", "hunter2\n"}, {"Password (one more time): ", "hunter2\n"}});
  EXPECT_EQ(created.exit_code, 0) << created.transcript;
  EXPECT_EQ(created.transcript, "Please enter a password to protect the secret key.\n"
                                "Password: \n"
                                "Password (one more time): \n"
                                "Deriving a key from the password in order to encrypt the secret key... done\n"
                                "New minisign private key generated at: \"" +
                                    key.string() + "\"\n");
  EXPECT_TRUE(open_key(key, "hunter2"));

  auto reused = run_in_terminal(sandbox, {"keygen"}, {{"Password: ", "hunter2\n"}});
  EXPECT_EQ(reused.exit_code, 0) << reused.transcript;
  EXPECT_EQ(reused.transcript, "Password: \n"
                               "Deriving a key from the password and decrypting the secret key... done\n"
                               "Reusing existing minisign key at \"" +
                                   key.string() + "\"\n");

  auto wrong = run_in_terminal(sandbox, {"keygen"}, {{"Password: ", "hunter3\n"}});
  EXPECT_EQ(wrong.exit_code, 1);
  EXPECT_NE(
      wrong.transcript.find("Error: invalid private key at supplied path\n\nCaused by:\n    0: cannot decrypt the "
                            "secret key \"" +
                            key.string() + "\"\n    1: Wrong password for that key\n"),
      std::string::npos)
      << wrong.transcript;
}

TEST(PasswordPrompt, EmptyAndLongestAnswers) {
  Sandbox sandbox;
  const auto key = sandbox.work() / "empty.key";
  auto empty = run_in_terminal(sandbox, {"--secret-key", key.string(), "keygen"},
                               {{"Password: ", "\n"}, {"Password (one more time): ", "\n"}});
  EXPECT_EQ(empty.exit_code, 0) << empty.transcript;
  EXPECT_TRUE(empty.transcript.starts_with("Please enter a password to protect the secret key.\n"
                                           "Password: \n<empty>\nPassword (one more time): \n<empty>\n"))
      << empty.transcript;
  EXPECT_TRUE(open_key(key, ""));

  const std::string longest(1024, 'p');
  const auto long_key = sandbox.work() / "long.key";
  auto accepted = run_in_terminal(sandbox, {"--secret-key", long_key.string(), "keygen"},
                                  {{"Password: ", longest + "\n"}, {"Password (one more time): ", longest + "\n"}});
  EXPECT_EQ(accepted.exit_code, 0) << accepted.transcript;
  EXPECT_TRUE(open_key(long_key, longest));
}

TEST(PasswordPrompt, Refusals) {
  struct Case {
    std::vector<Exchange> script;
    std::string message;
  };
  const Case cases[] = {
      {{{"Password: ", "one\n"}, {"Password (one more time): ", "two\n"}}, "Error: passwords don't match!\n"},
      {{{"Password: ", std::string(1025, 'x') + "\n"}}, "Error: passphrase can't exceed 1024 bytes length\n"},
  };
  for (const auto& c : cases) {
    Sandbox sandbox;
    auto run = run_in_terminal(sandbox, {"keygen"}, c.script);
    EXPECT_EQ(run.exit_code, 1) << run.transcript;
    EXPECT_TRUE(run.transcript.ends_with(c.message)) << run.transcript;
    // No key came of it: the directory made for it is gone again, and a directory that was there stays.
    EXPECT_FALSE(std::filesystem::exists(sandbox.home() / ".minisign"));
    const auto given = sandbox.work() / "keys/new/minisign.key";
    std::filesystem::create_directories(sandbox.work() / "keys");
    run = run_in_terminal(sandbox, {"--secret-key", given.string(), "keygen"}, c.script);
    EXPECT_EQ(run.exit_code, 1) << run.transcript;
    EXPECT_FALSE(std::filesystem::exists(given.parent_path()));
    EXPECT_TRUE(std::filesystem::is_directory(sandbox.work() / "keys"));
  }
}

TEST(PasswordPrompt, InterruptGivesTheTerminalBack) {
  // Ctrl-C, a hang-up or a termination while the answer is being typed without echo: the terminal echoes again.
  Sandbox sandbox;
  auto interrupted = run_in_terminal(sandbox, {"keygen"}, {{"Password: ", "half an answ\x03"}});
  EXPECT_EQ(interrupted.exit_code, 130) << interrupted.transcript;
  EXPECT_TRUE(interrupted.echo_after);
  EXPECT_EQ(interrupted.transcript.find("half"), std::string::npos) << interrupted.transcript;
  // The directory made for the key goes with the interrupt.
  EXPECT_FALSE(std::filesystem::exists(sandbox.home() / ".minisign"));

  auto quit = run_in_terminal(sandbox, {"keygen"}, {{"Password: ", "x\x1c"}}); // Ctrl-\ sends SIGQUIT
  EXPECT_EQ(quit.exit_code, 128 + SIGQUIT) << quit.transcript;
  EXPECT_TRUE(quit.echo_after);

  // A normal run leaves echo on as well, the reference for the checks above.
  auto normal = run_in_terminal(sandbox, {"--password", "p", "keygen"}, {});
  EXPECT_EQ(normal.exit_code, 0) << normal.transcript;
  EXPECT_TRUE(normal.echo_after);
}

// A release that keeps a backup asks for the password once: the key is decrypted before the first upload and
// signs both the backup and the new manifest.
TEST(PasswordPrompt, ReleaseAsksOnceForBackupAndManifest) {
  Sandbox sandbox;
  ASSERT_EQ(test::run_cvk(sandbox, {"--password", "hunter2", "keygen"}).exit_code, 0);
  manifest::ManifestInfo current;
  current.id = "01CURRENT00000000000000000";
  current.version = 4;
  current.name = "current";
  SigningSettings settings;
  settings.secret_key = sandbox.home() / ".minisign/minisign.key";
  settings.password = "hunter2";
  current.signature = sign_manifest(current, settings, test::stdout_lines()).value();

  test::FakeBackend fb;
  fb.on("GET", "/releases/latest_manifest", test::Reply{200, manifest::manifest_to_compact_json(current).value()});
  fb.on("POST", "/ota_files", test::Reply{200, R"({"url":"https://cdn.example/fw"})"});
  fb.on("POST", "/releases", test::Reply{200, "{}"});
  manifest::ManifestInfo local;
  local.version = 4;
  const auto payload = sandbox.write("fw.bin.corvanezstd", "firmware");
  local.rootfs = manifest::RootfsEntry{"fw.bin", payload.string(), assets::sha256_file_hex(payload).value(), {}, {}};
  sandbox.write("manifest.json", manifest::manifest_to_pretty_json(local).value());
  std::filesystem::create_directories(sandbox.root() / "tmp");
  test::ScopedEnv env;
  env.set("CORVANE_BACKEND", fb.url());
  env.set("TMPDIR", (sandbox.root() / "tmp").string());

  auto run = run_in_terminal(sandbox, {"--token", "tok", "release"}, {{"Password: ", "hunter2\n"}});
  EXPECT_EQ(run.exit_code, 0) << run.transcript;
  EXPECT_EQ(run.transcript, "Read manifest at ./manifest.json\n"
                            "Password: \n"
                            "Deriving a key from the password and decrypting the secret key... done\n"
                            "Prepared backup release\n"
                            "Uploaded rootfs\n"
                            "Backup manifest uploaded successfully\n"
                            "Manifest uploaded successfully\n"
                            "Compressed artifacts removed locally\n");
  auto parts = test::multipart_parts(fb.requests().back());
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(manifest::manifest_from_json(parts[0].content).value().version, 6u);
  EXPECT_EQ(manifest::manifest_from_json(parts[1].content).value().version, 5u);
}

// prepare asks for the password before it makes the first payload: a wrong answer costs no compression and
// leaves no payload behind.
TEST(PasswordPrompt, PrepareAsksBeforeTheFirstPayload) {
  Sandbox sandbox;
  ASSERT_EQ(test::run_cvk(sandbox, {"--password", "hunter2", "keygen"}).exit_code, 0);
  const std::string manifest = R"({"id": "", "ts": "1.2", "version": 1, "name": "n", "signature": "", "files": []})";
  sandbox.write("manifest.json", manifest);
  sandbox.write("rootfs.img", std::string(100000, 'r'));
  test::FakeBackend fb; // nothing is sent; the address is there all the same
  test::ScopedEnv env;
  env.set("CORVANE_BACKEND", fb.url());

  auto wrong = run_in_terminal(sandbox, {"prepare", "-t", "rootfs.img"}, {{"Password: ", "hunter3\n"}});
  EXPECT_EQ(wrong.exit_code, 1) << wrong.transcript;
  EXPECT_TRUE(wrong.transcript.starts_with("Read manifest at ./manifest.json\nPassword: \n")) << wrong.transcript;
  EXPECT_EQ(wrong.transcript.find("Processed file"), std::string::npos) << wrong.transcript;
  EXPECT_FALSE(std::filesystem::exists(sandbox.work() / "rootfs.img.corvanezstd"));
  EXPECT_EQ(sandbox.read("manifest.json"), manifest);

  auto right = run_in_terminal(sandbox, {"prepare", "-t", "rootfs.img"}, {{"Password: ", "hunter2\n"}});
  EXPECT_EQ(right.exit_code, 0) << right.transcript;
  EXPECT_EQ(right.transcript, "Read manifest at ./manifest.json\n"
                              "Password: \n"
                              "Deriving a key from the password and decrypting the secret key... done\n"
                              "Processed file rootfs.img\n"
                              "Manifest amended successfully\n");
}

// Without a terminal (a CI job, a service), a password that was not given cannot be asked: every command says
// so, naming the key and the ways to give it, and has written nothing. keygen does not call a sound key invalid.
TEST(PasswordPrompt, NoTerminalSaysHowToGiveThePassword) {
  Sandbox sandbox;
  ASSERT_EQ(test::run_cvk(sandbox, {"--password", "hunter2", "keygen"}).exit_code, 0);
  const auto key = sandbox.home() / ".minisign/minisign.key";
  const std::string no_terminal =
      "no terminal to ask for the password of \"" + key.string() + "\": give it with -p or CORVANE_KEY_PASS\n";
  const std::string manifest = R"({"id": "", "ts": "1.2", "version": 1, "name": "n", "signature": "", "files": []})";
  sandbox.write("manifest.json", manifest);
  sandbox.write("tree/a.txt", "a");
  test::FakeBackend fb;
  fb.on("POST", "/device_enrollment_tokens", test::Reply{200, R"({"key":"enrollment"})"});
  const auto before = test::run_program(sandbox, {"/bin/sh", "-c", "find . -exec ls -ld --time-style=+%s {} +"}).out;
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"keygen"}, "Error: " + no_terminal},
      {{"--secret-key", (sandbox.work() / "new/k.key").string(), "keygen"},
       "Error: no terminal to ask for the password of \"" + (sandbox.work() / "new/k.key").string() +
           "\": give it with -p or CORVANE_KEY_PASS\n"},
      {{"prepare", "-t", "tree"},
       "Error: Cannot get minisign key from path specified\n\nCaused by:\n    " + no_terminal},
      {{"--token", "T", "init", "-p", "/data", "--clean"}, "Error: " + no_terminal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    std::vector<std::string> args = {"/usr/bin/setsid", "--wait", test::cvk_binary().string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    test::RunResult r = test::run_program(sandbox, args, {.env = {{"CORVANE_BACKEND", fb.url()}}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out.find("Processed file"), std::string::npos) << r.out;
  }
  EXPECT_TRUE(fb.requests().empty());
  EXPECT_EQ(test::run_program(sandbox, {"/bin/sh", "-c", "find . -exec ls -ld --time-style=+%s {} +"}).out, before);
  EXPECT_FALSE(std::filesystem::exists(sandbox.work() / "new"));
}

// A terminal with job control, as a shell gives one: cvk runs in a process group of its own, the terminal's
// foreground group, below a parent that waits for it.
class JobTerminal {
public:
  JobTerminal(const Sandbox& sandbox, const std::vector<std::string>& args) {
    SandboxedCvk command(sandbox, args);
    m_pid = ::forkpty(&m_master, nullptr, nullptr, nullptr);
    if (m_pid != 0) return;
    // The session leader stays behind as the shell would, so that the job's group is not orphaned.
    const pid_t job = ::fork();
    if (job == 0) {
      ::setpgid(0, 0);
      ::signal(SIGTTOU, SIG_IGN);
      ::tcsetpgrp(STDIN_FILENO, ::getpgrp());
      ::signal(SIGTTOU, SIG_DFL);
      command.exec();
    }
    int status = 0;
    while (job > 0 && ::waitpid(job, &status, 0) < 0 && errno == EINTR) {
    }
    _exit(job > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 125);
  }
  ~JobTerminal() {
    if (m_master >= 0) ::close(m_master);
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
  }
  JobTerminal(const JobTerminal&) = delete;
  JobTerminal& operator=(const JobTerminal&) = delete;

  // Read what the program shows until `done` holds or 30 seconds have passed; whether it held.
  bool read_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    char buffer[4096];
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd fd{m_master, POLLIN, 0};
      if (::poll(&fd, 1, 50) <= 0) continue;
      ssize_t n = ::read(m_master, buffer, sizeof buffer);
      if (n > 0) m_transcript.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }
  bool shows(const std::string& text) {
    return read_until([&] { return m_transcript.find(text) != std::string::npos; });
  }
  bool echo() const {
    termios settings{};
    return ::tcgetattr(m_master, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
  }
  // The state letter of the job (its process group leads the terminal): 'T' while it is stopped.
  char job_state() const {
    std::ifstream stat("/proc/" + std::to_string(::tcgetpgrp(m_master)) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto paren = text.rfind(") ");
    return paren == std::string::npos ? '?' : text[paren + 2];
  }
  void type(const std::string& text) { (void)write_all(m_master, text); }
  // Send `signal_number` to the job, as a hang-up of the terminal or a `kill` would.
  void signal_job(int signal_number) { ::kill(-::tcgetpgrp(m_master), signal_number); }
  // `fg` after a stop: the shell has put its own settings (echo on) back meanwhile, then continues the job.
  void continue_job() {
    termios settings{};
    ::tcgetattr(m_master, &settings);
    settings.c_lflag |= ECHO;
    ::tcsetattr(m_master, TCSANOW, &settings);
    ::kill(-::tcgetpgrp(m_master), SIGCONT);
  }
  int exit_code() {
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  const std::string& transcript() const { return m_transcript; }

private:
  int m_master = -1;
  pid_t m_pid = -1;
  std::string m_transcript;
};

TEST(PasswordPrompt, StoppedPromptGivesEchoBackAndContinuesWithout) {
  // Ctrl-Z at the prompt: the terminal echoes while the job is stopped; after `fg` the answer is read without
  // echo again, so it is never shown.
  Sandbox sandbox;
  JobTerminal terminal(sandbox, {"keygen"});
  ASSERT_TRUE(terminal.shows("Password: ")) << terminal.transcript();
  EXPECT_FALSE(terminal.echo());
  terminal.type("\x1a");
  EXPECT_TRUE(terminal.read_until([&] { return terminal.echo() && terminal.job_state() == 'T'; }))
      << "the job stops with echo on";
  terminal.continue_job();
  EXPECT_TRUE(terminal.read_until([&] { return !terminal.echo(); })) << "echo goes off again when continued";
  terminal.type("hunter2\n");
  ASSERT_TRUE(terminal.shows("Password (one more time): ")) << terminal.transcript();
  terminal.type("hunter2\n");
  EXPECT_EQ(terminal.exit_code(), 0) << terminal.transcript();
  terminal.read_until([] { return true; });
  EXPECT_EQ(terminal.transcript().find("hunter2"), std::string::npos) << terminal.transcript();
  EXPECT_TRUE(open_key(sandbox.home() / ".minisign/minisign.key", "hunter2"));
}

TEST(PasswordPrompt, HangUpOrTerminationGivesTheTerminalBack) {
  // The terminal hangs up (its window closed, the connection to it lost) or the job is terminated while the
  // answer is typed without echo: echo is back, and the run ends as that signal ends it.
  for (int signal_number : {SIGHUP, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    Sandbox sandbox;
    JobTerminal terminal(sandbox, {"keygen"});
    ASSERT_TRUE(terminal.shows("Password: ")) << terminal.transcript();
    EXPECT_FALSE(terminal.echo());
    terminal.signal_job(signal_number);
    EXPECT_EQ(terminal.exit_code(), 128 + signal_number) << terminal.transcript();
    EXPECT_TRUE(terminal.echo());
    EXPECT_FALSE(std::filesystem::exists(sandbox.home() / ".minisign/minisign.key"));
  }
}

} // namespace
} // namespace cvk::signing
