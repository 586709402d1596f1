// The `zephyr` sequence's own steps, end to end against the fake backend.
#include "manifest/manifest.hpp"
#include "support/fake_backend.hpp"
#include "support/provisioning.hpp"
#include "support/sandbox.hpp"
#include "support/test_data.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

namespace cvk::test {
namespace {

namespace fs = std::filesystem;

// The zephyr sequence through the binary: retrieval or generation, prepare and release in order.
class ZephyrSequence : public Provisioning {
protected:
  fs::path key_path() const { return sb.home() / ".corvane/signing.key"; }
  void make_key() {
    fs::create_directories(key_path().parent_path());
    RunResult key = run_program(
        sb, {"/usr/bin/openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", key_path().string()});
    ASSERT_EQ(key.exit_code, 0) << key.err;
  }
};

TEST_F(ZephyrSequence, RefusesAnExistingManifestWithoutClean) {
  make_key();
  sb.write("app.bin", "image");
  sb.write("manifest.json", "mine");
  RunResult r = cvk({"--token", "T", "zephyr", "-t", "app.bin"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: File ./manifest.json already exists -- refusing to overwrite it\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(sb.read("manifest.json"), "mine");
}

TEST_F(ZephyrSequence, CleanDeletesTheManifestBeforeRetrieval) {
  make_key();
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
  make_key();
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

// The key and the image are checked before the manifest is deleted, fetched or generated: a failed first run
// leaves nothing that makes the retry fail.
TEST_F(ZephyrSequence, MissingKeyOrImageChangesNothing) {
  sb.write("app.bin", "image");
  sb.write("manifest.json", "mine");
  RunResult r = cvk({"--token", "T", "zephyr", "-t", "app.bin", "--clean"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: ERR: secret key does not exist\n");
  EXPECT_TRUE(r.out.starts_with("secret key does not exist, please generate one with the following command\n"))
      << r.out;
  EXPECT_EQ(sb.read("manifest.json"), "mine");
  EXPECT_TRUE(fb.requests().empty());

  // The command printed for the key runs as it is pasted: its directory is there, for the owner alone.
  const std::string line = "$ openssl ecparam -name prime256v1 -genkey -noout -out \"" + key_path().string() + "\"\n";
  ASSERT_NE(r.out.find(line), std::string::npos) << r.out;
  EXPECT_EQ(fs::status(key_path().parent_path()).permissions(), fs::perms::owner_all);
  RunResult pasted = run_program(sb, {"/bin/sh", "-c", line.substr(2, line.size() - 3)});
  ASSERT_EQ(pasted.exit_code, 0) << pasted.err;

  // A key path that a shell would expand between double quotes is printed between single quotes: pasted, the
  // lines make the key at that very path and run nothing else.
  const fs::path odd = sb.work() / "keys/it's $(touch pwned) `touch pwned` !x \\ \".pem";
  r = cvk({"--token", "T", "-s", odd.string(), "zephyr", "-t", "app.bin"});
  EXPECT_EQ(r.exit_code, 1);
  const std::string odd_line = "$ openssl ecparam -name prime256v1 -genkey -noout -out '" + sb.work().string() +
                               "/keys/it'\\''s $(touch pwned) `touch pwned` !x \\ \".pem'\n";
  ASSERT_NE(r.out.find(odd_line), std::string::npos) << r.out;
  pasted = run_program(sb, {"/bin/bash", "-c", odd_line.substr(2, odd_line.size() - 3)});
  ASSERT_EQ(pasted.exit_code, 0) << pasted.err;
  EXPECT_TRUE(fs::is_regular_file(odd));
  EXPECT_FALSE(fs::exists(sb.work() / "pwned"));

  fs::remove(sb.work() / "app.bin");
  r = cvk({"--token", "T", "zephyr", "-t", "app.bin", "--clean"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: \"app.bin\": No such file or directory (os error 2)\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(sb.read("manifest.json"), "mine");
  EXPECT_TRUE(fb.requests().empty());
}

// A run that fails after it made the manifest (here the backend refuses the image as too large) removes it again,
// fetched or generated, so that the retry is not refused by it; a run that fails before makes none.
TEST_F(ZephyrSequence, FailedUploadRemovesTheManifestItMade) {
  make_key();
  sb.write("app.bin", "zephyr image bytes");
  fb.on("POST", "/ota_files", Reply{413, "too large"});
  manifest::ManifestInfo released;
  released.id = "01J0000000000000000000000R";
  released.ts = "1.2";
  released.version = 4;
  released.name = "released";
  for (bool fetched : {false, true}) {
    SCOPED_TRACE(fetched ? "fetched" : "generated");
    if (fetched)
      fb.on("GET", "/releases/latest_manifest", Reply{200, manifest::manifest_to_compact_json(released).value()});
    RunResult r = cvk({"--token", "T", "zephyr", "-t", "app.bin", "--no-backup"});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_TRUE(r.err.starts_with("Error: cannot upload the payload \"app.bin\"")) << r.err;
    EXPECT_TRUE(r.out.ends_with("Removed the manifest this run made: ./manifest.json\n")) << r.out;
    EXPECT_FALSE(fs::exists(sb.work() / "manifest.json"));
    EXPECT_EQ(sb.read("app.bin"), "zephyr image bytes");
  }

  fb.on("POST", "/ota_files", Reply{200, R"({"url":"https://cdn.example/app.bin"})"});
  fb.on("POST", "/releases", Reply{200, "{}"});
  RunResult retry = cvk({"--token", "T", "zephyr", "-t", "app.bin", "--no-backup"});
  ASSERT_EQ(retry.exit_code, 0) << retry.out << retry.err;
  EXPECT_EQ(manifest::manifest_from_json(sb.read("manifest.json")).value().version, 5u);
}

// An interrupt, a termination or a hang-up during the upload takes the manifest away too, as a failure does, and
// leaves the image and no temporary file.
TEST_F(ZephyrSequence, AnInterruptAtAnyStepLeavesNothingTheRunMade) {
  make_key();
  sb.write("app.bin", "zephyr image bytes");
  const std::string marker = "--tags=" + sb.root().filename().string();
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    fb.on("POST", "/ota_files", [&](const RecordedRequest&) {
      if (const pid_t pid = cvk_running_with(marker); pid != 0) ::kill(pid, signal_number);
      return Reply{
          .status = 200, .body = R"({"url":"https://cdn.example/app.bin"})", .delay = std::chrono::seconds(20)};
    });
    RunResult r = cvk({"--token", "T", marker, "zephyr", "-t", "app.bin", "--no-backup"});
    EXPECT_EQ(r.exit_code, 128 + signal_number) << r.out << r.err;
    EXPECT_EQ(requests_to("/ota_files").size(), 1u);
    EXPECT_TRUE(requests_to("/releases").empty());
    EXPECT_EQ(names_in(sb.work()), std::vector<std::string>{"app.bin"});
    EXPECT_EQ(sb.read("app.bin"), "zephyr image bytes");
    fb.clear_requests();
  }

  // Interrupted while it fetches the released manifest, the run has made nothing yet and leaves nothing.
  fb.on("GET", "/releases/latest_manifest", [&](const RecordedRequest&) {
    if (const pid_t pid = cvk_running_with(marker); pid != 0) ::kill(pid, SIGINT);
    return Reply{.status = 404, .body = "none", .delay = std::chrono::seconds(20)};
  });
  RunResult r = cvk({"--token", "T", marker, "zephyr", "-t", "app.bin"});
  EXPECT_EQ(r.exit_code, 128 + SIGINT) << r.out << r.err;
  EXPECT_EQ(requests_to("/releases/latest_manifest").size(), 1u);
  EXPECT_EQ(names_in(sb.work()), std::vector<std::string>{"app.bin"});

  // Interrupted while openssl signs the prepared manifest: the manifest goes, and so does the directory that
  // holds the message and the signature. The stand-in for openssl sends the interrupt itself.
  fb.on("GET", "/releases/latest_manifest", Reply{404, "none"});
  fb.clear_requests();
  const fs::path openssl = sb.root() / "openssl";
  sb.write(openssl, "#!/bin/sh\n"
                    "if [ \"$1\" != dgst ]; then exec /usr/bin/openssl \"$@\"; fi\n"
                    "for d in /proc/[0-9]*; do\n"
                    "  if tr '\\0' ' ' < $d/cmdline 2>/dev/null | grep -q -- '" +
                        marker +
                        " '; then\n"
                        "    kill -INT ${d#/proc/}\n"
                        "  fi\n"
                        "done\n"
                        "exit 1\n");
  fs::permissions(openssl, fs::perms::owner_all);
  r = run_cvk(sb, {"--token", "T", marker, "zephyr", "-t", "app.bin"},
              {.env = {{"CORVANE_BACKEND", fb.url()}, {"CORVANE_OPENSSL", openssl.string()}}});
  EXPECT_EQ(r.exit_code, 128 + SIGINT) << r.out << r.err;
  EXPECT_TRUE(requests_to("/ota_files").empty());
  EXPECT_EQ(names_in(sb.work()), std::vector<std::string>{"app.bin"});
  EXPECT_EQ(names_in(sb.root() / "tmp"), std::vector<std::string>{});
}

} // namespace
} // namespace cvk::test
