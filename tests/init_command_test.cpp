// `init`, `identity` and the `zephyr` sequence's own steps, end to end against the fake backend.
#include "manifest/manifest.hpp"
#include "support/fake_backend.hpp"
#include "support/sandbox.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <string>
#include <vector>

namespace cvk::test {
namespace {

namespace fs = std::filesystem;

// Tests of commands whose modules land separately skip while a stub still answers for one of them.
const std::string k_token_reply = R"({"key":"enr-Tok/1","other":"ignored"})";
const std::string k_cert = "-----BEGIN CERTIFICATE-----\r\nMIIB\"x\r\n-----END CERTIFICATE-----\r\n";
const std::string k_key = "-----BEGIN PRIVATE KEY-----\nMC4C\tAQ\n-----END PRIVATE KEY-----\n";
// The reply as JSON: the PEM texts with their CR LF, quote and tab escaped.
const std::string k_enrollment_reply =
    R"({"id":"dev-42","device_token":"dtok","device_certificate_pem":"-----BEGIN CERTIFICATE-----\r\nMIIB\"x\r\n-----END CERTIFICATE-----\r\n","device_private_key_pem":"-----BEGIN PRIVATE KEY-----\nMC4C\tAQ\n-----END PRIVATE KEY-----\n"})";
// The same four members as the device files hold them.
const std::string k_enrollment_members =
    "    \"device_id\": \"dev-42\",\n"
    "    \"device_token\": \"dtok\",\n"
    "    \"device_certificate_pem\": \"-----BEGIN CERTIFICATE-----\\r\\nMIIB\\\"x\\r\\n-----END "
    "CERTIFICATE-----\\r\\n\",\n"
    "    \"device_private_key_pem\": \"-----BEGIN PRIVATE KEY-----\\nMC4C\\tAQ\\n-----END PRIVATE KEY-----\\n\"";

class Provisioning : public ::testing::Test {
protected:
  Provisioning() {
    fb.on("POST", "/device_enrollment_tokens", Reply{200, k_token_reply});
    fb.on("POST", "/devices", Reply{201, k_enrollment_reply});
  }

  RunResult cvk(std::vector<std::string> args) { return run_cvk(sb, args, {.env = {{"CORVANE_BACKEND", fb.url()}}}); }

  std::vector<RecordedRequest> requests_to(const std::string& path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : fb.requests())
      if (r.path() == path) out.push_back(r);
    return out;
  }

  Sandbox sb;
  FakeBackend fb;
};

std::vector<std::string> init_args(std::vector<std::string> tail) {
  std::vector<std::string> args = {"--token",     "T0k", "--signing-method", "external", "--public-key",
                                   "RWQ+pub/key", "init"};
  args.insert(args.end(), tail.begin(), tail.end());
  return args;
}

TEST_F(Provisioning, InitWritesTheConfigurationByteForByte) {
  struct Case {
    std::vector<std::string> tail;
    std::string expected;
    std::string config = "./config.json";
  };
  const std::string head = "{\n"
                           "    \"name\": \"mydevice\",\n"
                           "    \"persistent_directory\": \"/data\",\n"
                           "    \"device_enrollment_token\": \"enr-Tok/1\",\n"
                           "    \"public_keys\": [\"RWQ+pub/key\"]";
  const Case cases[] = {
      {{"-p", "/data"}, head + "\n}"},
      {{"-p", "/data", "--identity", "/etc/corvane/identity.json"},
       head + ",\n    \"identity_path\": \"/etc/corvane/identity.json\"\n}"},
      {{"-p", "/data", "--pre-enroll"}, head + ",\n" + k_enrollment_members + "\n}"},
      {{"-p", "/data", "--pre-enroll", "--identity", "/id.json", "-c", "sub/dev.json"},
       head + ",\n" + k_enrollment_members + ",\n    \"identity_path\": \"/id.json\"\n}",
       "sub/dev.json"},
      {{"-p", "C:\\data\x01", "--device-name", "my \"dev\"\n"},
       "{\n"
       "    \"name\": \"my \\\"dev\\\"\\n\",\n"
       "    \"persistent_directory\": \"C:\\\\data\\u0001\",\n"
       "    \"device_enrollment_token\": \"enr-Tok/1\",\n"
       "    \"public_keys\": [\"RWQ+pub/key\"]\n"
       "}"},
  };
  for (const auto& c : cases) {
    fs::remove(sb.work() / "manifest.json");
    // Each case writes a new file: a rewrite keeps the mode of the file it replaces.
    fs::remove(sb.work() / c.config);
    fs::create_directories(sb.work() / "sub");
    RunResult r = cvk(init_args(c.tail));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string& config = c.config;
    EXPECT_EQ(sb.read(config), c.expected);
    // A file with a pre-enrolled device's private key is readable by its owner only.
    const bool pre_enrolled = std::find(c.tail.begin(), c.tail.end(), "--pre-enroll") != c.tail.end();
    const auto others = fs::perms::group_read | fs::perms::others_read;
    EXPECT_EQ((fs::status(sb.work() / config).permissions() & others) == fs::perms::none, pre_enrolled) << config;
    EXPECT_EQ(r.out, "Device enrollment token: \"enr-Tok/1\"\nUsing public key provided\nRWQ+pub/key\n"
                     "Manifest generated at: ./manifest.json\nConfiguration generated at path " +
                         config + "\n");
    // The failed fetch before the generation is never shown.
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(fs::is_regular_file(sb.work() / "manifest.json"));
  }
  // The token request carries the project token; the pre-enrollment the device name as label.
  auto token_requests = requests_to("/device_enrollment_tokens");
  ASSERT_EQ(token_requests.size(), 5u);
  EXPECT_EQ(token_requests[0].header("Authorization"), "Bearer T0k");
  auto device_requests = requests_to("/devices");
  ASSERT_EQ(device_requests.size(), 2u);
  EXPECT_EQ(device_requests[0].body, "label=mydevice");
}

TEST_F(Provisioning, InitReplacesTheConfigurationAndCleansStaleFiles) {
  sb.write("config.json", "old configuration, longer than the new one ......................................"
                          "..........................................................................");
  sb.write("manifest.json", "stale manifest");
  RunResult r = cvk(init_args({"-p", "/data", "--clean", "--device-name", "my device", "--pre-enroll"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Removing any stale manifest and configuration files\n"), std::string::npos);
  EXPECT_TRUE(sb.read("config.json").starts_with("{\n    \"name\": \"my device\",\n"));
  EXPECT_TRUE(sb.read("config.json").ends_with("PRIVATE KEY-----\\n\"\n}"));
  EXPECT_NE(sb.read("manifest.json"), "stale manifest");
  EXPECT_EQ(requests_to("/devices").at(0).body, "label=my+device");

  // --clean with neither file present goes on.
  fs::remove(sb.work() / "config.json");
  fs::remove(sb.work() / "manifest.json");
  r = cvk(init_args({"-p", "/data", "--clean"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Removing any stale manifest and configuration files\n"), std::string::npos);
  EXPECT_TRUE(fs::exists(sb.work() / "config.json"));

  // A configuration path that is a symbolic link is written through: the link stays, its target changes.
  fs::remove(sb.work() / "manifest.json");
  fs::create_directory(sb.work() / "device");
  sb.write("device/config.json", "old");
  fs::create_symlink("device/config.json", sb.work() / "link.json");
  r = cvk(init_args({"-p", "/data", "-c", "link.json"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(fs::is_symlink(sb.work() / "link.json"));
  EXPECT_TRUE(sb.read("device/config.json").starts_with("{\n    \"name\": \"mydevice\",\n"));
}

TEST_F(Provisioning, InitFailures) {
  const std::string unreachable =
      "Error: can't reach corvane backend to generate device_enrollment_token - verify value of project access "
      "token (CORVANE_TOKEN) or internet connection\n\nCaused by:\n    ";

  // No token: nothing else happens.
  sb.write("manifest.json", "keep");
  RunResult r = cvk({"init", "-p", "/data", "--clean"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: no token defined\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(sb.read("manifest.json"), "keep");
  EXPECT_TRUE(fb.requests().empty());

  // The public key cannot be provided: nothing deleted, nothing written.
  sb.write("config.json", "keep");
  r = cvk({"--token", "T", "--signing-method", "external", "init", "-p", "/data", "--clean"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: no public key defined\n");
  EXPECT_EQ(sb.read("manifest.json"), "keep");
  EXPECT_EQ(sb.read("config.json"), "keep");
  fs::remove(sb.work() / "config.json");

  // An existing manifest without --clean: the generation's refusal; the token was requested.
  fb.clear_requests();
  r = cvk(init_args({"-p", "/data"}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: File ./manifest.json already exists -- refusing to overwrite it\n");
  EXPECT_EQ(requests_to("/device_enrollment_tokens").size(), 1u);
  EXPECT_FALSE(fs::exists(sb.work() / "config.json"));
  fs::remove(sb.work() / "manifest.json");

  // Pre-enrollment fails: the manifest is written, the configuration is not.
  fb.on("POST", "/devices", Reply{201, R"({"id":"d","device_token":"t","device_certificate_pem":"c"})"});
  r = cvk(init_args({"-p", "/data", "--pre-enroll"}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("device_private_key_pem"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(sb.work() / "manifest.json"));
  EXPECT_FALSE(fs::exists(sb.work() / "config.json"));
  fs::remove(sb.work() / "manifest.json");

  // Device paths that are not UTF-8 text.
  for (std::vector<std::string> tail :
       {std::vector<std::string>{"-p", "/data\xff"}, {"-p", "/data", "--identity", "/id\xC0\xAF.json"}}) {
    r = cvk(init_args(tail));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Error: invalid path\n\nCaused by:\n    path contains invalid UTF-8 characters\n");
    EXPECT_FALSE(fs::exists(sb.work() / "config.json"));
    fs::remove(sb.work() / "manifest.json");
  }

  // The configuration file cannot be created: the file system's message alone.
  r = cvk(init_args({"-p", "/data", "-c", "missing/config.json"}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: No such file or directory (os error 2)\n");
  EXPECT_EQ(r.out.find("Configuration generated"), std::string::npos);
  fs::remove(sb.work() / "manifest.json");

  // The token request refused by the service, or answered with something that is no token reply.
  for (Reply reply : {Reply{401, "{}"}, Reply{200, R"({"nokey":1})"}}) {
    fb.on("POST", "/device_enrollment_tokens", reply);
    r = cvk(init_args({"-p", "/data"}));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.starts_with(unreachable)) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(sb.work() / "manifest.json"));
  }
  EXPECT_NE(r.err.find("key"), std::string::npos) << r.err;
}

TEST_F(Provisioning, IdentityWritesOnceAndRefusesToOverwrite) {
  RunResult r = cvk({"--token", "T", "identity"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(sb.read("identity.json"), "{\n    \"name\": \"myidentity\"\n}");
  EXPECT_EQ(r.out, "Identity file generated at path ./identity.json\n");
  EXPECT_TRUE(fb.requests().empty());

  // A second run refuses and leaves the file as it was.
  sb.write("identity.json", "mine");
  r = cvk({"--token", "T", "identity"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: File ./identity.json already exists -- refusing to overwrite it\n");
  EXPECT_EQ(sb.read("identity.json"), "mine");

  // Pre-enrollment while the file exists: the device is enrolled, then the refusal; nothing written.
  r = cvk({"--token", "T", "identity", "--pre-enroll", "--device-name", "a&b=c d"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: File ./identity.json already exists -- refusing to overwrite it\n");
  EXPECT_EQ(sb.read("identity.json"), "mine");
  ASSERT_EQ(requests_to("/devices").size(), 1u);
  EXPECT_EQ(requests_to("/devices")[0].body, "label=a%26b%3Dc+d");
  EXPECT_EQ(requests_to("/devices")[0].header("Authorization"), "Bearer T");

  // --clean removes it and writes it again.
  r = cvk({"--token", "T", "identity", "--clean"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Removing any stale identity files\nIdentity file generated at path ./identity.json\n");
  EXPECT_EQ(sb.read("identity.json"), "{\n    \"name\": \"myidentity\"\n}");

  // --clean without a file goes on.
  r = cvk({"--token", "T", "identity", "--clean", "-p", "other.json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Removing any stale identity files\nIdentity file generated at path other.json\n");
}

TEST_F(Provisioning, IdentityWithPreEnrollmentByteForByte) {
  RunResult r = run_cvk(sb, {"identity", "--pre-enroll", "--device-name", "say \"hi\"", "--path", "~/id.json"},
                        {.env = {{"CORVANE_BACKEND", fb.url()}, {"CORVANE_TOKEN", "envtok"}}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const fs::path written = sb.home() / "id.json";
  EXPECT_EQ(sb.read(written), "{\n    \"name\": \"say \\\"hi\\\"\",\n" + k_enrollment_members + "\n}");
  EXPECT_EQ(fs::status(written).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(r.out, "Identity file generated at path " + written.string() + "\n");
  EXPECT_EQ(requests_to("/devices").at(0).header("Authorization"), "Bearer envtok");
}

TEST_F(Provisioning, IdentityFailures) {
  // No token: nothing deleted, nothing written, even with --clean.
  sb.write("identity.json", "keep");
  RunResult r = cvk({"identity", "--clean"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: no token defined\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(sb.read("identity.json"), "keep");

  // Something else at the path: a directory, a symbolic link (even a dangling one, whose target must not
  // be created through it).
  fs::create_directory(sb.work() / "dir.json");
  fs::create_symlink(sb.work() / "nowhere.json", sb.work() / "link.json");
  for (const char* path : {"dir.json", "link.json"}) {
    r = cvk({"--token", "T", "identity", "-p", path});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, std::string("Error: File ") + path + " already exists -- refusing to overwrite it\n");
  }
  EXPECT_FALSE(fs::exists(sb.work() / "nowhere.json"));
  EXPECT_TRUE(fs::is_directory(sb.work() / "dir.json"));

  // The file cannot be created.
  r = cvk({"--token", "T", "identity", "-p", "missing/identity.json"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: No such file or directory (os error 2)\n");

  // The enrollment fails: nothing written.
  fb.on("POST", "/devices", Reply{403, "denied"});
  r = cvk({"--token", "T", "identity", "--pre-enroll", "-p", "new.json"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("/devices: status code 403"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(sb.work() / "new.json"));
}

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
