// The password prompt, driven through a pseudo-terminal as a user would type.

#include "signing/minisign.hpp"
#include "util/files.hpp"

#include "support/sandbox.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <pty.h>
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

// Run cvk on a fresh pseudo-terminal (its standard streams and /dev/tty), answering each prompt in turn.
TerminalRun run_in_terminal(const Sandbox& sandbox, const std::vector<std::string>& args,
                            const std::vector<Exchange>& script) {
  std::vector<std::string> argv_strings{test::cvk_binary().string()};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_strings)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string home = sandbox.home().string();
  const std::string work = sandbox.work().string();

  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    if (::chdir(work.c_str()) != 0) _exit(126);
    ::setenv("HOME", home.c_str(), 1);
    for (const char* name : {"CORVANE_TOKEN", "CORVANE_KEY", "CORVANE_KEY_PASS"})
      ::unsetenv(name);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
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
  EXPECT_NE(wrong.transcript.find("Error: invalid private key at supplied path\n\nCaused by:\n    Wrong password for "
                                  "that key\n"),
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
    EXPECT_FALSE(std::filesystem::exists(sandbox.home() / ".minisign/minisign.key"));
  }
}

TEST(PasswordPrompt, InterruptGivesTheTerminalBack) {
  // Ctrl-C, a hang-up or a termination while the answer is being typed without echo: the terminal echoes again.
  Sandbox sandbox;
  auto interrupted = run_in_terminal(sandbox, {"keygen"}, {{"Password: ", "half an answ\x03"}});
  EXPECT_EQ(interrupted.exit_code, 130) << interrupted.transcript;
  EXPECT_TRUE(interrupted.echo_after);
  EXPECT_EQ(interrupted.transcript.find("half"), std::string::npos) << interrupted.transcript;
  EXPECT_FALSE(std::filesystem::exists(sandbox.home() / ".minisign/minisign.key"));

  auto quit = run_in_terminal(sandbox, {"keygen"}, {{"Password: ", "x\x1c"}}); // Ctrl-\ sends SIGQUIT
  EXPECT_EQ(quit.exit_code, 128 + SIGQUIT) << quit.transcript;
  EXPECT_TRUE(quit.echo_after);

  // A normal run leaves echo on as well, the reference for the checks above.
  auto normal = run_in_terminal(sandbox, {"--password", "p", "keygen"}, {});
  EXPECT_EQ(normal.exit_code, 0) << normal.transcript;
  EXPECT_TRUE(normal.echo_after);
}

} // namespace
} // namespace cvk::signing
