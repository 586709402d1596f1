// A minisign key made without a password (`minisign -G -W`, as CI users make them), through the binary with
// no terminal: keygen reuses it, a release signs with it (its backup checked with it, in a dry run too), verify
// checks with it, and minisign accepts the released manifest's signature.
#include "manifest/manifest.hpp"
#include "signing/minisign.hpp"
#include "signing/sign.hpp"

#include "support/devserver_process.hpp"
#include "support/sandbox.hpp"
#include "support/signing.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <string>
#include <vector>

namespace cvk::test {
namespace {

namespace fs = std::filesystem;

const std::string k_token = "clear-key-token";

TEST(ClearMinisignKey, SignsAReleaseThatMinisignAccepts) {
#ifndef CVK_DEVSERVER_BINARY
  GTEST_SKIP() << "cvk-devserver is not built";
#else
  const fs::path minisign = find_tool("minisign");
  if (minisign.empty()) GTEST_SKIP() << "minisign is not installed";
  Sandbox box;
  const fs::path key = box.work() / "ci.key";
  const fs::path pub = box.work() / "ci.pub";
  auto made = run_program(box, {minisign.string(), "-G", "-W", "-s", key.string(), "-p", pub.string()});
  ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
  const std::string key_file = box.read(key);
  const std::string pub_file = box.read(pub);
  const std::string public_key = pub_file.substr(pub_file.find('\n') + 1, 56);

  DevServerProcess server(box.root() / "server", k_token);
  RunOptions options;
  options.env = {{"CORVANE_BACKEND", server.url()}, {"CORVANE_TOKEN", k_token}, {"CORVANE_KEY", key.string()}};
  // In a session of its own cvk has no terminal to ask on: a prompt would fail the run.
  auto cvk = [&](std::vector<std::string> args, const RunOptions& with) {
    args.insert(args.begin(), {"/usr/bin/setsid", "-w", cvk_binary().string()});
    return run_program(box, args, with);
  };
  auto ok = [&](const std::vector<std::string>& args, const RunOptions& with) {
    RunResult r = cvk(args, with);
    EXPECT_EQ(r.exit_code, 0) << args[0] << "\n" << r.out << r.err;
    return r;
  };

  EXPECT_EQ(ok({"keygen"}, options).out, "Reusing existing minisign key at " + quoted(key) + "\n");
  ok({"init", "--persist", "/data"}, options);
  EXPECT_NE(box.read("config.json").find("\"public_keys\": [\"" + public_key + "\"]"), std::string::npos)
      << box.read("config.json");
  box.write("tree/etc/app.conf", "first\n");
  ok({"prepare", "-t", "tree"}, options);
  ok({"release"}, options);

  // The second release re-signs the first as its backup once the key shows that it signed it; a password
  // given is not used.
  box.write("tree/etc/app.conf", "second\n");
  ok({"prepare", "-t", "tree"}, options);
  RunResult plan = ok({"release", "--dry-run"}, options);
  EXPECT_NE(plan.out.find("Backup signature: made by this key (minisign Ed25519 key "), std::string::npos) << plan.out;
  RunOptions with_password = options;
  with_password.env["CORVANE_KEY_PASS"] = "not the key's";
  RunResult second = ok({"release"}, with_password);
  EXPECT_NE(second.out.find("Backup manifest uploaded successfully\n"), std::string::npos) << second.out;
  EXPECT_EQ(second.out.find("Password"), std::string::npos) << second.out;
  ok({"verify", "--released"}, options);
  ok({"verify", "--released", "--config", "config.json"}, options);
  EXPECT_EQ(box.read(key), key_file);

  httplib::Client backend("127.0.0.1", server.port());
  auto reply = backend.Get("/releases/latest_manifest", {{"Authorization", "Bearer " + k_token}});
  ASSERT_TRUE(reply && reply->status == 200);
  auto released = manifest::manifest_from_json(reply->body);
  ASSERT_TRUE(released) << released.error().message();
  EXPECT_EQ(released->version, 3u);
  auto canonical = signing::canonical_manifest_text(*released);
  ASSERT_TRUE(canonical);
  const fs::path message = box.write("canonical.txt", *canonical);
  box.write("canonical.txt.minisig", signing::minisign::base64_decode(released->signature).value_or(""));
  auto checked = run_program(box, {minisign.string(), "-V", "-p", pub.string(), "-m", message.string()});
  EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
#endif
}

} // namespace
} // namespace cvk::test
