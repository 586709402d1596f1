#pragma once

// A release prepared in a sandbox by hand and signed with a local minisign key, for the commands that check
// or send a release through the binary.

#include "assets/compress.hpp"
#include "assets/naming.hpp"
#include "assets/zip.hpp"
#include "manifest/manifest.hpp"
#include "signing/sign.hpp"

#include "support/fake_backend.hpp"
#include "support/sandbox.hpp"
#include "support/stdout_lines.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cvk::test {

inline constexpr const char* k_password = "correct horse";

inline std::string sha256_of(const std::filesystem::path& path) { return assets::sha256_file_hex(path).value(); }

// Every file below `dir` with its bytes, to show that a command changed nothing.
inline std::map<std::string, std::string> snapshot(const Sandbox& box, const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) out[entry.path().string()] = box.read(entry.path());
  }
  return out;
}

// A release prepared in the sandbox by hand and signed with a local minisign key: a compressed rootfs
// image, a compressed file and the archive of a tree, so that every check has something to bite on.
class PreparedRelease : public ::testing::Test {
protected:
  void SetUp() override {
    RunResult key = cvk({"--password", k_password, "keygen"});
    ASSERT_EQ(key.exit_code, 0) << key.err;
    m_manifest = prepared();
  }

  RunResult cvk(std::vector<std::string> args, RunOptions options = {}) {
    options.env.emplace("CORVANE_BACKEND", fb.url());
    return run_cvk(box, args, options);
  }
  RunResult verify(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--password", k_password, "verify"};
    args.insert(args.end(), extra.begin(), extra.end());
    return cvk(args);
  }

  std::filesystem::path key_path() const { return box.home() / ".minisign/minisign.key"; }

  std::string compressed(const std::string& name, const std::string& content) {
    auto asset = box.write(name, content);
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(assets::compress_payload(asset, test::stdout_lines()));
    ::testing::internal::GetCapturedStdout();
    return assets::compressed_payload_path(asset).string();
  }

  manifest::ManifestInfo prepared() {
    manifest::ManifestInfo m;
    m.id = "01J0000000000000000000000A";
    m.ts = "1700000000.1";
    m.version = 3;
    m.name = "nightly";
    const std::string image = compressed("rootfs.img", std::string(300000, 'r') + "end");
    m.rootfs = manifest::RootfsEntry{"rootfs.img", image, sha256_of(image), std::nullopt, std::nullopt};
    const std::string app = compressed("tree-src/app.bin", "application bytes");
    m.files.push_back({"app.bin", "/opt/app.bin", app, sha256_of(app), {}, {}, {}});
    std::vector<std::filesystem::path> files{box.write("tree/a.txt", "alpha"), box.write("tree/sub/b.txt", "bravo")};
    EXPECT_TRUE(assets::write_zip_archive(box.work() / "tree", files));
    const std::filesystem::path zip = box.work() / "tree.zip";
    m.files.push_back({"tree", "./", zip.string(), sha256_of(zip), {}, {}, "archive"});
    return m;
  }

  // Sign with the sandbox's key (or another) and write the manifest file.
  void sign_and_write(manifest::ManifestInfo& m, std::optional<std::filesystem::path> key = std::nullopt) {
    signing::SigningSettings settings;
    settings.secret_key = key.value_or(key_path());
    settings.password = k_password;
    ::testing::internal::CaptureStdout();
    auto signature = signing::sign_manifest(m, settings, test::stdout_lines());
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(signature) << signature.error().message();
    m.signature = *signature;
    write_manifest(m);
  }
  void write_manifest(const manifest::ManifestInfo& m) {
    box.write("manifest.json", manifest::manifest_to_pretty_json(m).value());
  }

  Sandbox box;
  FakeBackend fb;
  manifest::ManifestInfo m_manifest;
};

} // namespace cvk::test
