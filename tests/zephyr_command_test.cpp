// The `zephyr` sequence's own steps, end to end against the fake backend.
#include "manifest/manifest.hpp"
#include "support/fake_backend.hpp"
#include "support/provisioning.hpp"
#include "support/sandbox.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace cvk::test {
namespace {

namespace fs = std::filesystem;

// The zephyr sequence through the binary: retrieval or generation, prepare and release in order.
class ZephyrSequence : public Provisioning {};

TEST_F(ZephyrSequence, RefusesAnExistingManifestWithoutClean) {
  sb.write("app.bin", "image");
  sb.write("manifest.json", "mine");
  RunResult r = cvk({"--token", "T", "zephyr", "-t", "app.bin"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: File ./manifest.json already exists -- refusing to overwrite it\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(sb.read("manifest.json"), "mine");
}

TEST_F(ZephyrSequence, CleanDeletesTheManifestBeforeRetrieval) {
  sb.write("app.bin", "image");
  sb.write("manifest.json", "mine");
  // The released manifest cannot be fetched (404), so a fresh one is generated in its place.
  RunResult r = cvk({"--token", "T", "zephyr", "-t", "app.bin", "--clean"});
  EXPECT_TRUE(r.out.starts_with("Removing any stale manifest files\nManifest generated at: ./manifest.json\n"))
      << r.out;
  EXPECT_NE(sb.read("manifest.json"), "mine");
  EXPECT_FALSE(requests_to("/releases/latest_manifest").empty());

  // With no manifest present the removal is silent.
  fs::remove(sb.work() / "manifest.json");
  r = cvk({"--token", "T", "zephyr", "-t", "app.bin", "--clean"});
  EXPECT_TRUE(r.out.starts_with("Removing any stale manifest files\nManifest generated at: ./manifest.json\n"))
      << r.out;
  EXPECT_EQ(r.err.find("No such file"), std::string::npos) << r.err;
}

TEST_F(ZephyrSequence, RunsGenerationPrepareAndReleaseInOrder) {
  sb.write("app.bin", "zephyr image bytes");
  fs::create_directories(sb.home() / ".corvane");
  RunResult key = run_program(sb, {"/usr/bin/openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out",
                                   (sb.home() / ".corvane/signing.key").string()});
  ASSERT_EQ(key.exit_code, 0) << key.err;
  fb.on("POST", "/ota_files", Reply{200, R"({"url":"https://cdn.example/app.bin"})"});
  fb.on("POST", "/releases", Reply{200, "{}"});

  RunResult r = cvk({"--token", "T", "zephyr", "-t", "app.bin", "-n", "v1"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("Manifest generated at: ./manifest.json\nRead manifest at ./manifest.json\n"
                                "Processed file app.bin\n"))
      << r.out;
  EXPECT_EQ(r.out.find("Compressed artifacts removed locally"), std::string::npos);

  // The image went up uncompressed and stays in place; the release got the given name.
  std::vector<RecordedRequest> uploads = requests_to("/ota_files");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_NE(uploads[0].body.find("zephyr image bytes"), std::string::npos);
  EXPECT_EQ(sb.read("app.bin"), "zephyr image bytes");
  EXPECT_FALSE(fs::exists(sb.work() / "app.bin.corvanezstd"));
  auto manifest = manifest::manifest_from_json(sb.read("manifest.json"));
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_EQ(manifest->name, "v1");
  ASSERT_TRUE(manifest->rootfs.has_value());
  EXPECT_EQ(manifest->rootfs->name, "app.bin");
  EXPECT_EQ(requests_to("/releases").size(), 1u);
}

} // namespace
} // namespace cvk::test
