// `init` end to end against the fake backend.
#include "manifest/manifest.hpp"
#include "support/fake_backend.hpp"
#include "support/provisioning.hpp"
#include "support/sandbox.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <string>
#include <vector>

namespace cvk::test {
namespace {

namespace fs = std::filesystem;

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
  EXPECT_TRUE(fb.requests().empty()) << "refused before the backend is asked for a token";
  fs::remove(sb.work() / "config.json");

  // An existing manifest without --clean: the generation's refusal, before a token is asked for (a second init
  // in the same directory costs no enrollment token).
  fb.clear_requests();
  r = cvk(init_args({"-p", "/data"}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: File ./manifest.json already exists -- refusing to overwrite it\n");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(fb.requests().empty());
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

  // Device paths that are not UTF-8 text, a configuration file or manifest that cannot be written (named as the
  // file system names it), and a new local key whose directory cannot be made: refused before anything is asked,
  // and nothing is left in the directory (not even the directories made to try a new key's).
  sb.write("a-file", "");
  // init with these global options, after the token and the method's own.
  auto with = [](std::vector<std::string> method, std::vector<std::string> global, std::vector<std::string> tail) {
    std::vector<std::string> args = {"--token", "T0k"};
    args.insert(args.end(), method.begin(), method.end());
    args.insert(args.end(), global.begin(), global.end());
    args.push_back("init");
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
  };
  const std::vector<std::string> external = {"--signing-method", "external", "--public-key", "RWQ+pub/key"};
  const std::vector<std::string> local = {"--signing-method", "local", "--password", "pw"};
  const struct {
    std::vector<std::string> args;
    std::string err;
  } refused[] = {
      {init_args({"-p", "/data\xff"}),
       "Error: invalid path\n\nCaused by:\n    path contains invalid UTF-8 characters\n"},
      {init_args({"-p", "/data", "--identity", "/id\xC0\xAF.json"}),
       "Error: invalid path\n\nCaused by:\n    path contains invalid UTF-8 characters\n"},
      {init_args({"-p", "/data", "-c", "missing/config.json"}),
       "Error: \"missing/config.json\": No such file or directory (os error 2)\n"},
      {init_args({"-p", "/data", "-c", "."}), "Error: \".\": Is a directory (os error 21)\n"},
      {with(external, {"-m", "missing/m.json"}, {"-p", "/data"}),
       "Error: \"missing/m.json\": No such file or directory (os error 2)\n"},
      {with(external, {"-m", "a-file/m.json"}, {"-p", "/data", "--clean"}),
       "Error: \"a-file/m.json\": Not a directory (os error 20)\n"},
      {with(local, {"-s", "a-file/keys/new.key"}, {"-p", "/data"}),
       "Error: Cannot create directory \"a-file/keys\"\n\nCaused by:\n    Not a directory (os error 20)\n"},
      {with(local, {"-s", "new/keys/new.key", "-m", "missing/m.json"}, {"-p", "/data"}),
       "Error: \"missing/m.json\": No such file or directory (os error 2)\n"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.err);
    fb.clear_requests();
    r = cvk(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(fb.requests().empty());
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(sb.work()))
      left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"a-file"});
  }
  fs::remove(sb.work() / "a-file");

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

} // namespace
} // namespace cvk::test
