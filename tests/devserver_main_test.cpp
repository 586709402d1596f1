// cvk-devserver's token: where it comes from, and that the process list never shows it.
#include "support/devserver_process.hpp"
#include "support/sandbox.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cvk::test {
namespace {

int status_with_token(int port, const std::string& token) {
  httplib::Client client("127.0.0.1", port);
  auto reply = client.Get("/tokens/ota_signing_pubkey", {{"Authorization", "Bearer " + token}});
  return reply ? reply->status : -1;
}

TEST(DevServerToken, OptionThenFileOptionThenVariableThenFileVariable) {
#ifndef CVK_DEVSERVER_BINARY
  GTEST_SKIP() << "cvk-devserver is not built";
#else
  Sandbox box;
  // Written on Windows: the carriage return is no part of the token.
  const std::string option_file = box.write("option-token", "option-file-token\r\n").string();
  const std::string variable_file = box.write("variable-token", "variable-file-token").string();
  struct Case {
    std::string token; // --token ("" counts as not given)
    std::vector<std::string> extra;
    std::map<std::string, std::optional<std::string>> env;
    std::string accepted;
  };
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
    DevServerProcess server(box.root() / ("server-" + std::to_string(n++)), c.token, c.extra);
    EXPECT_EQ(server.banner().find("token: "), std::string::npos) << server.banner();
    EXPECT_EQ(status_with_token(server.port(), c.accepted), 200);
    EXPECT_EQ(status_with_token(server.port(), "plain" + c.accepted), 401);
    std::ifstream in("/proc/" + std::to_string(server.pid()) + "/cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    EXPECT_NE(cmdline.find(" --port 0 "), std::string::npos) << cmdline;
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
  const std::string empty = box.write("empty", "").string();
  const std::string control = box.write("control", "tok\ten\n").string();
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--token-file", control},
       "Error: cannot use the token from --token-file \"" + control + "\": it holds a control character"},
      {{"--token-file", missing}, "Error: cannot read the token from --token-file \"" + missing + "\": No such file"},
      {{}, "Error: cannot read the token from CORVANE_DEVSERVER_TOKEN_FILE \"" + empty + "\": its first line is empty"},
  };
  for (const auto& [extra, message] : cases) {
    std::vector<std::string> args{devserver_binary().string(), "--port", "0", "--data-dir",
                                  (box.root() / "data").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    RunOptions options;
    options.env = {{"CORVANE_DEVSERVER_TOKEN_FILE", empty}};
    RunResult r = run_program(box, args, options);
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
