// docs/signing.md: its commands, taken from the page, run with bash against manifests that cvk signed and
// released to cvk-devserver: the canonical text rebuilt with jq, the minisign and openssl checks, the example
// external signer, and the change of key with --no-backup.
#include "manifest/manifest.hpp"
#include "signing/sign.hpp"

#include "support/devserver_process.hpp"
#include "support/doc_blocks.hpp"
#include "support/sandbox.hpp"
#include "support/signing.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace cvk::test {
namespace {

namespace fs = std::filesystem;

const std::string k_token = "signing-doc-token";

// A sandbox with cvk-devserver, the built cvk on PATH and the settings of a project in the environment.
class SigningDoc : public ::testing::Test {
protected:
  void SetUp() override {
#ifndef CVK_DEVSERVER_BINARY
    GTEST_SKIP() << "cvk-devserver is not built";
#else
    for (const char* tool : {"jq", "minisign", "openssl", "perl"}) {
      if (find_tool(tool).empty()) GTEST_SKIP() << tool << " is not installed";
    }
    m_server = std::make_unique<DevServerProcess>(m_box.root() / "server", k_token);
    fs::create_directories(m_box.work() / "bin");
    m_options.env = {
        {"CORVANE_BACKEND", m_server->url()},
        {"CORVANE_TOKEN", k_token},
        {"CORVANE_KEY_PASS", "doc key password"},
        {"PATH", (m_box.work() / "bin").string() + ":" + cvk_binary().parent_path().string() + ":/usr/bin:/bin"}};
#endif
  }

  // Run cvk in `dir` below the work directory; the run must succeed.
  RunResult cvk(const fs::path& dir, const std::vector<std::string>& args) {
    RunOptions options = m_options;
    options.cwd = m_box.work() / dir;
    fs::create_directories(options.cwd);
    RunResult r = run_cvk(m_box, args, options);
    EXPECT_EQ(r.exit_code, 0) << args[0] << "\n" << r.out << r.err;
    return r;
  }

  // Run `blocks` of the page as one bash script in `dir`, stopping at the first failing command.
  RunResult run_blocks(const fs::path& dir, const std::vector<std::string>& blocks) {
    std::string script = "set -euo pipefail\n";
    for (const std::string& block : blocks)
      script += block;
    const fs::path file = m_box.write("script-" + std::to_string(++m_scripts) + ".sh", script);
    RunOptions options = m_options;
    options.cwd = m_box.work() / dir;
    return run_program(m_box, {"/bin/bash", file.string()}, options);
  }

  manifest::ManifestInfo manifest_in(const fs::path& dir) {
    auto read = manifest::manifest_from_json(m_box.read(dir / "manifest.json"));
    EXPECT_TRUE(read) << read.error().message();
    return read.value_or(manifest::ManifestInfo{});
  }

  // Make a manifest's signed field `version` another one.
  void change_version(const fs::path& dir) {
    std::string text = m_box.read(dir / "manifest.json");
    const auto at = text.find("\"version\": ");
    ASSERT_NE(at, std::string::npos);
    text.insert(at + 11, "1");
    m_box.write(dir / "manifest.json", text);
  }

  const std::string m_doc = source_file("docs/signing.md");
  Sandbox m_box;
  std::unique_ptr<DevServerProcess> m_server;
  RunOptions m_options;
  int m_scripts = 0;
};

TEST_F(SigningDoc, ChecksRebuildTheTextAndVerifyWhatCvkSigned) {
  const auto rebuild = code_blocks(m_doc, "## The canonical text", "sh");
  const auto minisign_check = code_blocks(m_doc, "## Checking a local (minisign) signature", "sh");
  const auto ecdsa_check = code_blocks(m_doc, "## Checking an ECDSA signature", "sh");
  ASSERT_EQ(rebuild.size(), 1u);
  ASSERT_EQ(minisign_check.size(), 1u);
  ASSERT_EQ(ecdsa_check.size(), 1u);

  // Released manifests (their download locations are URLs by then) of both key forms; a script path holds DEL,
  // which jq alone writes otherwise than cvk does.
  const std::string del_script = "/opt/app/post\x7finstall.sh";
  for (const std::string dir : {"local", "remote"}) {
    m_box.write(fs::path(dir) / "tree/etc/app.conf", "mode = doc\n");
    m_box.write(fs::path(dir) / "tree/opt/app/run.sh", "#!/bin/sh\n");
    // Each on tags of its own: the other's release is none of its business.
    const std::vector<std::string> method = dir == "remote"
                                                ? std::vector<std::string>{"--signing-method", "remote", "-t", dir}
                                                : std::vector<std::string>{"-t", dir};
    for (std::vector<std::string> args : {std::vector<std::string>{"init", "--persist", "/data"},
                                          {"prepare", "-t", "tree", "--post-install", del_script},
                                          {"release"}}) {
      args.insert(args.begin(), method.begin(), method.end());
      cvk(dir, args);
    }
  }
  const auto checks =
      std::vector<std::pair<std::string, std::vector<std::string>>>{{"local", minisign_check}, {"remote", ecdsa_check}};
  for (const auto& [dir, check] : checks) {
    SCOPED_TRACE(dir);
    const manifest::ManifestInfo released = manifest_in(dir);
    ASSERT_FALSE(released.files.empty());
    EXPECT_TRUE(released.files[0].download_location.starts_with("http://127.0.0.1:"));
    RunResult checked = run_blocks(dir, {rebuild[0], check[0]});
    EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
    auto canonical = signing::canonical_manifest_text(released);
    ASSERT_TRUE(canonical);
    EXPECT_EQ(m_box.read(fs::path(dir) / "canonical.txt"), *canonical);
    EXPECT_NE(canonical->find(del_script), std::string::npos);

    // A changed signed field fails the same check.
    change_version(dir);
    RunResult changed = run_blocks(dir, {rebuild[0], check[0]});
    EXPECT_NE(changed.exit_code, 0) << changed.out << changed.err;
  }
  // What the page says of jq, which the perl stage mends.
  RunResult plain = run_program(m_box, {"/usr/bin/jq", "-c", ".post_install", "local/manifest.json"}, m_options);
  EXPECT_EQ(plain.out, "\"/opt/app/post\\u007finstall.sh\"\n");
}

TEST_F(SigningDoc, ExampleExternalSignerSignsWhatVerifyAndOpensslAccept) {
  const auto blocks = code_blocks(m_doc, "### An example: a key file signed with openssl", "sh");
  ASSERT_EQ(blocks.size(), 2u);
  ASSERT_TRUE(blocks[0].starts_with("#!/bin/sh\n"));
  write_script(m_box, "bin/openssl-ecdsa", blocks[0].substr(10));
  m_box.write("build/rootfs/etc/app.conf", "signed by a program of our own\n");
  cvk(".", {"init", "--persist", "/data"});

  // The page's commands, then the openssl check of the page with the signer's key as a device holds it.
  const std::string device_key = "printf '{\"public_keys\": [\"%s\"]}' \"$public_key\" > config.json\n";
  RunResult r = run_blocks(".", {blocks[1], device_key, code_blocks(m_doc, "## The canonical text", "sh").at(0),
                                 code_blocks(m_doc, "## Checking an ECDSA signature", "sh").at(0)});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Executing external signing command\n=====\n=====\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("verified: the signature and 1 payload hold\n"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("Verified OK\n")) << r.out;
  const std::string signature = manifest_in(".").signature;
  EXPECT_EQ(signature.size(), 128u);
  EXPECT_EQ(signature.find_first_not_of("0123456789abcdef"), std::string::npos) << signature;
}

TEST_F(SigningDoc, NewKeyReleasesOnceWithoutBackupThenKeepsBackups) {
  const auto blocks = code_blocks(m_doc, "## Changing the signing key", "sh");
  ASSERT_EQ(blocks.size(), 1u);
  m_box.write("build/rootfs/etc/app.conf", "old key\n");
  cvk(".", {"init", "--persist", "/data"});
  cvk(".", {"prepare", "-t", "build/rootfs"});
  cvk(".", {"release"});

  // With the new key, a release with a backup stops before anything is sent, as the page shows.
  const fs::path new_key = m_box.home() / ".minisign/minisign-2.key";
  cvk(".", {"--secret-key", new_key.string(), "keygen"});
  cvk(".", {"--secret-key", new_key.string(), "prepare", "-t", "build/rootfs"});
  RunOptions options = m_options;
  options.env["CORVANE_KEY"] = new_key.string();
  RunResult refused = run_cvk(m_box, {"release", "--dry-run"}, options);
  EXPECT_EQ(refused.exit_code, 1);
  const auto shown = m_doc.find("\nError: the backend's current release ");
  ASSERT_NE(shown, std::string::npos);
  const std::string documented = m_doc.substr(m_doc.find(" is not signed", shown));
  EXPECT_NE(refused.err.find(documented.substr(0, documented.find('\n'))), std::string::npos) << refused.err;

  RunResult rotated = run_blocks(".", blocks);
  ASSERT_EQ(rotated.exit_code, 0) << rotated.out << rotated.err;
  EXPECT_EQ(rotated.out.find("Backup manifest uploaded successfully"), std::string::npos) << rotated.out;
  EXPECT_NE(rotated.out.find("verified: the signature and 1 payload hold\n"), std::string::npos) << rotated.out;

  // The release after it keeps a backup again, signed by the new key.
  m_box.write("build/rootfs/etc/app.conf", "new key\n");
  options.cwd = m_box.work();
  for (std::vector<std::string> args : {std::vector<std::string>{"prepare", "-t", "build/rootfs"}, {"release"}}) {
    RunResult r = run_cvk(m_box, args, options);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    if (args[0] == "release") {
      EXPECT_NE(r.out.find("Backup manifest uploaded successfully\n"), std::string::npos) << r.out;
    }
  }
}

} // namespace
} // namespace cvk::test
