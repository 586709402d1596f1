// The real binary: help, version, usage errors, exit statuses, the error report and the external-sign switch.
#include "support/ecdsa_key.hpp"
#include "support/fake_backend.hpp"
#include "support/sandbox.hpp"
#include "support/signing.hpp"
#include "util/error.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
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
      // A usage error stays one with --json: no document.
      {{"init", "--json"}, 2, false},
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

TEST(CliEndToEnd, ExternalSignCommandFromTheEnvironmentSwitchesAsTheOptionDoes) {
  Sandbox sb;
  FakeBackend fb;
  RunOptions options;
  options.env = {{"CORVANE_BACKEND", fb.url()},
                 {"CORVANE_SIGNING_METHOD", "remote"},
                 {"CORVANE_EXTERNAL_SIGN", "sign.sh"},
                 {"CORVANE_PUBLIC_KEY", "RWQenv"}};
  RunResult r = run_cvk(sb, {"keygen"}, options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, k_switch_line + "Using public key provided\nRWQenv\n");
  // Named the external method, nothing is switched; the command line's key wins.
  options.env["CORVANE_SIGNING_METHOD"] = "external";
  r = run_cvk(sb, {"--public-key", "RWQcli", "keygen"}, options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Using public key provided\nRWQcli\n");
  EXPECT_TRUE(fb.requests().empty());
  // A method typed on the command line wins over the variable's command: remote keygen, which wants a token.
  r = run_cvk(sb, {"--signing-method", "remote", "keygen"}, options);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("no token defined"), std::string::npos) << r.err;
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

std::string from_hex(const std::string& hex) {
  std::string text;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    text.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return text;
}

// Python's JSON reader checks that each of `outs` is exactly one failure document on one line, {"ok": false,
// "error": {"message", "causes"}} and nothing else, and hands back its texts: the error chain each makes, or
// nothing for one that is not such a document. One run of the reader for all of them.
std::vector<std::optional<Error>> failure_documents(const Sandbox& sb, const std::vector<std::string>& outs) {
  std::vector<std::string> args{find_tool("python3").string(), "-c",
                                "import json,sys\n"
                                "for p in sys.argv[1:]:\n"
                                "  try:\n"
                                "    t=open(p,encoding='utf-8').read(); d=json.loads(t)\n"
                                "    assert t.count('\\n')==1 and t.endswith('\\n')\n"
                                "    assert set(d)=={'ok','error'} and d['ok'] is False\n"
                                "    e=d['error']; assert set(e)=={'message','causes'} and type(e['causes'])==list\n"
                                "    print(','.join(x.encode().hex() for x in [e['message']]+e['causes']))\n"
                                "  except Exception:\n"
                                "    print('-')\n"};
  for (std::size_t i = 0; i < outs.size(); ++i)
    args.push_back(sb.write("document-" + std::to_string(i) + ".json", outs[i]).string());
  RunResult read = run_program(sb, args);
  EXPECT_EQ(read.exit_code, 0) << read.err;
  std::vector<std::optional<Error>> documents;
  std::istringstream lines(read.out);
  for (std::string line; std::getline(lines, line);) {
    if (line == "-") {
      documents.emplace_back();
      continue;
    }
    std::vector<std::string> texts;
    std::istringstream hexes(line);
    for (std::string hex; std::getline(hexes, hex, ',');)
      texts.push_back(from_hex(hex));
    Error chain(texts.back());
    for (auto text = texts.rbegin() + 1; text != texts.rend(); ++text)
      chain = Error::wrap(*text, chain);
    documents.push_back(chain);
  }
  documents.resize(outs.size());
  return documents;
}

TEST(CliEndToEnd, FailureWithJsonIsOneDocumentBesideTheUsualReport) {
  Sandbox sb;
  FakeBackend fb; // answers 404 to everything
  sb.write("broken/manifest.json", "{\"id\": \"");
  sb.write("existing/manifest.json", "{}");
  // zephyr checks its key and its image before the manifest, which it then refuses.
  sb.write("existing/app.bin", "image");
  std::filesystem::create_directories(sb.home() / ".corvane");
  EcdsaKey().write_pem(sb.home() / ".corvane/signing.key");
  struct Case {
    std::vector<std::string> globals;
    std::vector<std::string> command; // --json is added for the second run
    std::string cwd;                  // below work(), where the manifest is
  };
  const Case cases[] = {
      {{}, {"init", "-p", "/data"}, ""},
      {{}, {"prepare", "-t", "tree"}, "broken"},
      {{"--token", "t"}, {"release"}, "broken"},
      {{}, {"release", "--dry-run"}, ""},
      {{}, {"zephyr", "-t", "app.bin"}, "existing"},
      {{}, {"fetch-current"}, ""},
      {{}, {"identity", "--pre-enroll"}, ""},
      {{"--signing-method", "bogus"}, {"keygen"}, ""},
      {{"--signing-method", "remote", "--token", "t"}, {"keygen"}, ""},
      {{}, {"verify"}, ""},
      // The switch to the external method is told on standard error, beside the report.
      {{"--external-sign", "sign.sh"}, {"keygen"}, ""},
  };
  std::vector<std::string> traces;
  std::vector<RunResult> plain, json;
  for (const auto& c : cases) {
    RunOptions options;
    options.cwd = sb.work() / c.cwd;
    options.env = {{"CORVANE_BACKEND", fb.url()}};
    std::vector<std::string> args = c.globals;
    args.insert(args.end(), c.command.begin(), c.command.end());
    plain.push_back(run_cvk(sb, args, options));
    args.push_back("--json");
    json.push_back(run_cvk(sb, args, options));
    traces.push_back(joined(args));
  }
  std::vector<std::string> outs;
  for (const RunResult& r : json)
    outs.push_back(r.out);
  const std::vector<std::optional<Error>> documents = failure_documents(sb, outs);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(traces[i]);
    EXPECT_EQ(plain[i].exit_code, 1) << plain[i].err;
    EXPECT_EQ(json[i].exit_code, 1) << json[i].err;
    const bool switched = !cases[i].globals.empty() && cases[i].globals[0] == "--external-sign";
    EXPECT_EQ(plain[i].out, switched ? k_switch_line : "");
    EXPECT_EQ(json[i].err, (switched ? k_switch_line : "") + plain[i].err);
    ASSERT_TRUE(documents[i]) << json[i].out;
    EXPECT_EQ(format_error_report(*documents[i]), plain[i].err);
  }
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

// A project's settings and secrets, all from the environment and files: a remote release to the tag "stable" with
// the token read from a file, and a local key whose password comes from a file too.
TEST(CliEndToEnd, ReleaseWithEverySettingFromTheEnvironment) {
  Sandbox sb;
  FakeBackend fb;
  fb.on("GET", "/releases/latest_manifest", Reply{404, ""});
  fb.on("POST", "/tokens/ota_sign", Reply{200, R"({"signature":"remote-signature"})"});
  fb.on("POST", "/ota_files", Reply{200, R"({"url":"https://cdn.example/image.bin.corvanezstd"})"});
  fb.on("POST", "/releases", Reply{200, "stored"});
  sb.write("image.bin", std::string(3000, 'i'));
  sb.write("manifest.json", R"({"id":"","ts":"1.0","version":1,"name":"default","signature":"","files":[]})");
  RunOptions options;
  options.env = {{"CORVANE_BACKEND", fb.url()},
                 {"CORVANE_SIGNING_METHOD", "remote"},
                 {"CORVANE_TAGS", "stable"},
                 {"CORVANE_TOKEN_FILE", sb.write("secrets/token", "file-token-42\n").string()}};
  for (std::vector<std::string> args : {std::vector<std::string>{"prepare", "-t", "image.bin"}, {"release"}}) {
    RunResult r = run_cvk(sb, args, options);
    ASSERT_EQ(r.exit_code, 0) << args[0] << "\n" << r.out << r.err;
  }
  std::vector<std::string> order;
  for (const RecordedRequest& request : fb.requests()) {
    order.push_back(request.method + " " + request.target);
    EXPECT_EQ(request.header("Authorization"), "Bearer file-token-42") << request.target;
  }
  EXPECT_EQ(order, (std::vector<std::string>{"POST /tokens/ota_sign", "GET /releases/latest_manifest?tags=stable",
                                             "POST /ota_files?tags=stable", "POST /tokens/ota_sign",
                                             "POST /releases?tags=stable"}));

  // Local signing: the key made, used and checked with the password of CORVANE_KEY_PASS_FILE alone.
  fb.clear_requests();
  options.env["CORVANE_SIGNING_METHOD"] = "local";
  options.env["CORVANE_KEY_PASS_FILE"] = sb.write("secrets/pass", "key pass word\n").string();
  sb.write("image.bin", std::string(3000, 'j'));
  for (std::vector<std::string> args :
       {std::vector<std::string>{"keygen"}, {"prepare", "-t", "image.bin"}, {"verify"}, {"release", "--no-backup"}}) {
    RunResult r = run_cvk(sb, args, options);
    ASSERT_EQ(r.exit_code, 0) << args[0] << "\n" << r.out << r.err;
    EXPECT_EQ(r.out.find("key pass word"), std::string::npos);
  }
  EXPECT_EQ(fb.requests().back().target, "/releases?tags=stable");
}

// The command line of the process, its arguments joined by spaces, read while it waits for the backend.
std::string cmdline_of_child_running(const std::filesystem::path& program) {
  const std::string wanted = std::filesystem::canonical(program).string();
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path() / "exe", ec).string() != wanted) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string pid, comm, state;
    long parent = 0;
    stat >> pid >> comm >> state >> parent;
    if (parent != ::getpid()) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::replace(text.begin(), text.end(), '\0', ' ');
    return text;
  }
  return "(no such process)";
}

TEST(CliEndToEnd, SecretsLeaveTheProcessListWhileAReleaseRuns) {
  Sandbox sb;
  FakeBackend fb;
  std::string seen;
  // The release asks for the current release first; while it waits for the answer, its command line is read.
  fb.on("GET", "/releases/latest_manifest", [&seen](const RecordedRequest&) {
    seen = cmdline_of_child_running(cvk_binary());
    return Reply{500, ""};
  });
  sb.write("manifest.json", R"({"id":"","ts":"1.0","version":1,"name":"default","signature":"","files":[]})");
  RunOptions options;
  options.env = {{"CORVANE_BACKEND", fb.url()}};
  const std::vector<std::string> forms[] = {
      {"--token", "PROJECT-TOKEN-42", "-p", "S3cret-Passw0rd", "--signing-method", "remote", "release"},
      {"--token=PROJECT-TOKEN-42", "-pS3cret-Passw0rd", "-t", "stable", "release", "-n", "PROJECT"},
  };
  for (const auto& args : forms) {
    RunResult r = run_cvk(sb, args, options);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(seen.find(" release"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("TOKEN-42"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("S3cret"), std::string::npos) << seen;
    EXPECT_NE(seen.find("xxxxxxxxxxxxxxxx"), std::string::npos) << seen;
    // The token still went to the backend.
    EXPECT_EQ(fb.requests().back().header("Authorization"), "Bearer PROJECT-TOKEN-42");
  }
  EXPECT_NE(seen.find("-n PROJECT"), std::string::npos) << "other values stay: " << seen;
}

} // namespace
} // namespace cvk::test
