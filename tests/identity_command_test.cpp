// `identity` end to end against the fake backend.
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
  EXPECT_EQ(r.err, "Error: \"missing/identity.json\": No such file or directory (os error 2)\n");

  // The enrollment fails: nothing written.
  fb.on("POST", "/devices", Reply{403, "denied"});
  r = cvk({"--token", "T", "identity", "--pre-enroll", "-p", "new.json"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("/devices: status code 403"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(sb.work() / "new.json"));
}

} // namespace
} // namespace cvk::test
