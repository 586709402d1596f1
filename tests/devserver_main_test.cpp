// cvk-devserver's token: where it comes from, and that the process list never shows it.
#include "support/devserver_process.hpp"
#include "support/sandbox.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cvk::test {
namespace {

// Runs cvk-devserver with its token supplied in different ways and checks, over loopback, which
// token it accepts and which token files keep it from starting. In the first test each server is
// started under its own environment, then probed with the right token and a wrong one, and its
// command line is read back from /proc. In the second, the server runs as a plain program that
// must exit by itself, and its exit code and error text are compared. The HTTP probe yields -1
// when no answer comes, so a dead server can match neither 200 nor 401.
int status_with_token(int port, const std::string& token) {
  httplib::Client client("127.0.0.1", port);
  auto reply = client.Get("/tokens/ota_signing_pubkey", {{"Authorization", "Bearer " + token}});
  return reply ? reply->status : -1;
}

namespace fs = std::filesystem;

// A file of `text` that only its owner may read and write, as a token file is kept.
std::string private_file(const Sandbox& box, const std::string& name, const std::string& text) {
  fs::path path = box.write(name, text);
  // Without a perm_options argument this replaces the whole mode, so the file ends at exactly 0600
  // whatever the umask was; the modes 0644 and 0620 expected further down are built on that.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  return path.string();
}

TEST(DevServerToken, OptionThenFileOptionThenVariableThenFileVariable) {
#ifndef CVK_DEVSERVER_BINARY
  GTEST_SKIP() << "cvk-devserver is not built";
#else
  Sandbox box;
  // Written on Windows: the carriage return is no part of the token.
  const std::string option_file = private_file(box, "option-token", "option-file-token\r\n");
  const std::string variable_file = private_file(box, "variable-token", "variable-file-token");
  struct Case {
    std::string token; // --token ("" counts as not given)
    std::vector<std::string> extra;
    std::map<std::string, std::optional<std::string>> env;
    std::string accepted;
  };
  // Lower-ranking sources present in a row hold a different token, so the accepted one tells which
  // source won. In the last row the variable is set but empty, and the file variable is used
  // instead.
  const Case cases[] = {
      {"cli-secret-token", {"--token-file", option_file}, {{"CORVANE_DEVSERVER_TOKEN", "plain"}}, "cli-secret-token"},
      {"",
       {"--token-file", option_file},
       {{"CORVANE_DEVSERVER_TOKEN", "plain"}, {"CORVANE_DEVSERVER_TOKEN_FILE", variable_file}},
       "option-file-token"},
      {"", {}, {{"CORVANE_DEVSERVER_TOKEN", "plain"}, {"CORVANE_DEVSERVER_TOKEN_FILE", variable_file}}, "plain"},
      {"",
       {},
       {{"CORVANE_DEVSERVER_TOKEN", ""}, {"CORVANE_DEVSERVER_TOKEN_FILE", variable_file}},
       "variable-file-token"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accepted);
    ScopedEnv scoped(c.env);
    // Declared after the scoped environment, so the variables are in place when the server starts
    // and it is destroyed before they are restored. The counter gives each server its own data
    // directory.
    DevServerProcess server(box.root() / ("server-" + std::to_string(n++)), c.token, c.extra);
    EXPECT_EQ(server.banner().find("token: "), std::string::npos) << server.banner();
    EXPECT_EQ(status_with_token(server.port(), c.accepted), 200);
    EXPECT_EQ(status_with_token(server.port(), "plain" + c.accepted), 401);
    std::ifstream in("/proc/" + std::to_string(server.pid()) + "/cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The kernel separates the arguments in cmdline with NUL bytes; as spaces, they let one search
    // match an option together with its value.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    // Shows that the command line was really read: on an empty string the search for the secret
    // below would pass for nothing.
    EXPECT_NE(cmdline.find(" --port 0 "), std::string::npos) << cmdline;
    // Only the first row can trip this, since its token alone contains the word.
    EXPECT_EQ(cmdline.find("secret"), std::string::npos) << cmdline;
  }
#endif
}

TEST(DevServerToken, FileThatCannotBeUsedStopsTheStartNamingIt) {
#ifndef CVK_DEVSERVER_BINARY
  GTEST_SKIP() << "cvk-devserver is not built";
#else
  Sandbox box;
  const std::string missing = (box.root() / "missing").string();
  const std::string empty = private_file(box, "empty", "");
  const std::string control = private_file(box, "control", "tok\ten\n");
  // A token that others may read is theirs too, and one that they may write is the one they chose: refused,
  // as ssh refuses such a key.
  const std::string readable = private_file(box, "readable", "a-token-of-twenty-chars\n");
  // Added to the owner's 0600, the two read bits give the 0644 that the message must quote.
  fs::permissions(readable, fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
  const std::string writable = private_file(box, "writable", "a-token-of-twenty-chars\n");
  fs::permissions(writable, fs::perms::group_write, fs::perm_options::add);
  std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--token-file", control},
       "Error: cannot use the token from --token-file \"" + control + "\": it holds a control character"},
      {{"--token-file", missing}, "Error: cannot read the token from --token-file \"" + missing + "\": No such file"},
      {{}, "Error: cannot read the token from CORVANE_DEVSERVER_TOKEN_FILE \"" + empty + "\": its first line is empty"},
      {{"--token-file", readable},
       "Error: refusing the token from --token-file \"" + readable +
           "\": it is readable by group and others (mode 0644); make it private with chmod 600 " + readable},
      {{"--token-file", writable},
       "Error: refusing the token from --token-file \"" + writable + "\": it is writable by group (mode 0620)"},
  };
  // Only root may give a file away. The mode stays 0600, so ownership is the one thing left to
  // object to.
  if (::geteuid() == 0) {
    const std::string foreign = private_file(box, "foreign", "a-token-of-twenty-chars\n");
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    cases.push_back({{"--token-file", foreign},
                     "Error: refusing the token from --token-file \"" + foreign +
                         "\": it is owned by nobody (uid 65534), who could change it"});
  }
  for (const auto& [extra, message] : cases) {
    SCOPED_TRACE(message);
    // Bounded: a server that took the file would run on.
    std::vector<std::string> args{"/usr/bin/timeout",
                                  "10",
                                  devserver_binary().string(),
                                  "--port",
                                  "0",
                                  "--data-dir",
                                  (box.root() / "data").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    RunOptions options;
    // Set for every case, not just the one without options: the others must name their
    // --token-file, which shows that the option is taken before the variable.
    options.env = {{"CORVANE_DEVSERVER_TOKEN_FILE", empty}};
    RunResult r = run_program(box, args, options);
    // timeout exits with 124 when it has to end the program, so 2 can only be the server's own
    // refusal.
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // A command line it refuses ends as cvk's does.
  RunResult refused = run_program(box, {devserver_binary().string(), "--port", "http"});
  EXPECT_EQ(refused.exit_code, 2) << refused.err;
  EXPECT_NE(refused.err.find("--port"), std::string::npos) << refused.err;
#endif
}

} // namespace
} // namespace cvk::test
