// The real binary: help, version, usage errors, exit statuses, the error report and the external-sign switch.
#include "support/fake_backend.hpp"
#include "support/sandbox.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cvk::test {
namespace {

const std::string k_switch_line = "External signing command provided, switching signing method to 'external'\n";

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args)
    out += a + " ";
  return out;
}

TEST(CliEndToEnd, HelpVersionAndUsageErrors) {
  Sandbox sb;
  struct Case {
    std::vector<std::string> args;
    int status;
    bool help_on_stdout; // else on stderr
  };
  const Case cases[] = {
      {{"--help"}, 0, true},
      {{"-h"}, 0, true},
      {{"help"}, 0, true},
      {{"help", "zephyr"}, 0, true},
      {{}, 2, false},
      {{"init"}, 2, false},
      {{"prepare", "--token", "t", "-t", "x"}, 2, false},
      {{"unknown"}, 2, false},
  };
  for (const auto& c : cases) {
    RunResult r = run_cvk(sb, c.args);
    EXPECT_EQ(r.exit_code, c.status) << joined(c.args) << r.err;
    const std::string& shown = c.help_on_stdout ? r.out : r.err;
    const std::string& quiet = c.help_on_stdout ? r.err : r.out;
    EXPECT_NE(shown.find("Usage: cvk"), std::string::npos) << joined(c.args) << shown;
    EXPECT_EQ(quiet, "") << joined(c.args);
  }
  for (const char* flag : {"--version", "-V"}) {
    RunResult r = run_cvk(sb, {flag});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "Corvane Release Helper (CVK) 1.5.0\n");
    EXPECT_EQ(r.err, "");
  }
  // The help of a subcommand through the help subcommand.
  RunResult r = run_cvk(sb, {"help", "zephyr"});
  EXPECT_NE(r.out.find("Prepare and release a Zephyr application"), std::string::npos);
  EXPECT_NE(r.out.find("This is the application binary that gets executed on the device"), std::string::npos);
  // A usage error names the problem; a rejected command line runs nothing.
  r = run_cvk(sb, {"init", "--pre-enroll"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("--persist"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(sb.work()));
}

TEST(CliEndToEnd, FailingSubcommandReportsOnStandardErrorWithStatusOne) {
  Sandbox sb;
  // No token: the subcommand fails, whichever of its modules are built.
  RunResult r = run_cvk(sb, {"fetch-current"});
  EXPECT_EQ(r.exit_code, 1);
  ASSERT_TRUE(r.err.starts_with("Error: ")) << r.err;
  EXPECT_TRUE(r.err.ends_with("\n"));
  EXPECT_EQ(r.err.find("Usage:"), std::string::npos);
}

TEST(CliEndToEnd, ExternalSignCommandSwitchesTheSigningMethod) {
  Sandbox sb;
  struct Case {
    std::vector<std::string> globals;
    bool switched;
  };
  const Case cases[] = {
      {{"--external-sign", "sign.sh"}, true},
      {{"--signing-method", "local", "--external-sign", "sign.sh"}, true},
      {{"--signing-method", "remote", "--external-sign", "sign.sh"}, true},
      {{"--signing-method", "external", "--external-sign", "sign.sh"}, false},
      {{"--signing-method", "remote"}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.globals;
    args.push_back("keygen");
    // Without --public-key every method here fails; only the switch line may reach standard output.
    RunResult r = run_cvk(sb, args);
    EXPECT_EQ(r.exit_code, 1) << joined(args);
    if (c.switched)
      EXPECT_EQ(r.out, k_switch_line) << joined(args);
    else
      EXPECT_EQ(r.out.find("switching signing method"), std::string::npos) << joined(args);
  }
}

TEST(CliEndToEnd, SwitchedMethodIsWhatTheSubcommandsSee) {
  Sandbox sb;
  RunResult r =
      run_cvk(sb, {"--signing-method", "remote", "--external-sign", "sign.sh", "--public-key", "RWQkey", "keygen"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // keygen prints what the external method prints and nothing of the dispatcher's own.
  EXPECT_EQ(r.out, k_switch_line + "Using public key provided\nRWQkey\n");
  EXPECT_EQ(r.err, "");
}

TEST(CliEndToEnd, HostileTokenNeverReachesTheBackend) {
  Sandbox sb;
  FakeBackend fb;
  for (const char* token : {"abc\r\nX-Injected: yes", "abc\r", "abc\x7f"}) {
    for (bool from_env : {false, true}) {
      RunOptions options;
      options.env = {{"CORVANE_BACKEND", fb.url()}};
      std::vector<std::string> args{"fetch-current"};
      if (from_env) {
        options.env["CORVANE_TOKEN"] = token;
      } else {
        args.insert(args.begin(), {"--token", token});
      }
      RunResult r = run_cvk(sb, args, options);
      EXPECT_EQ(r.exit_code, 2) << r.err;
      EXPECT_NE(r.err.find("--token"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("abc"), std::string::npos) << r.err;
    }
  }
  EXPECT_TRUE(fb.requests().empty());
}

} // namespace
} // namespace cvk::test
