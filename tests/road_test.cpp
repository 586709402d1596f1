// The whole road of a release through the built binary: init, prepare, release, fetch-current.
#include "manifest/manifest.hpp"

#include "support/ecdsa_key.hpp"
#include "support/fake_backend.hpp"
#include "support/multipart.hpp"
#include "support/sandbox.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

namespace cvk::test {
namespace {

namespace fs = std::filesystem;

// A backend that keeps what is released: payload uploads get numbered URLs, "/releases" stores the release
// manifest it receives, and "/releases/latest_manifest" answers with it (404 before the first release). It
// signs with a key of its own.
class StatefulBackend {
public:
  // Each handler captures `this` and works on the members below, so the handlers are valid only as
  // long as this object. The mutex member already keeps the class from being copied or moved.
  StatefulBackend() {
    fb.on("POST", "/device_enrollment_tokens", Reply{200, R"({"key":"enrollment-token"})"});
    fb.on("GET", "/tokens/ota_signing_pubkey", Reply{200, m_key.public_key_body()});
    // The signature covers the request body exactly as received, so a changed byte in what cvk
    // sends gives a signature over different data.
    fb.on("POST", "/tokens/ota_sign", [this](const RecordedRequest& r) {
      return Reply{200, R"({"signature":")" + m_key.sign(r.body) + "\"}"};
    });
    fb.on("POST", "/ota_files", [this](const RecordedRequest& r) {
      auto parts = multipart_parts(r);
      std::lock_guard lock(m_mutex);
      // The first part is taken as the payload whatever its name, and `at` throws when the request
      // has no part.
      m_payloads.push_back(parts.at(0).content);
      // The number is the list's size after the push, so the first upload gets payload-1 and the
      // second payload-2. The lock is held over both steps, which keeps each number tied to its
      // own payload.
      return Reply{200, R"({"url":"https://cdn.example/payload-)" + std::to_string(m_payloads.size()) + "\"}"};
    });
    fb.on("POST", "/releases", [this](const RecordedRequest& r) {
      std::lock_guard lock(m_mutex);
      for (const auto& part : multipart_parts(r)) {
        // The release manifest replaces the one before, while backups pile up, so a release that
        // sends no backup part leaves the backup list as it was.
        if (part.name == "release_manifest") m_current = part.content;
        if (part.name == "backup_manifest") m_backups.push_back(part.content);
      }
      return Reply{200, "{}"};
    });
    fb.on("GET", "/releases/latest_manifest", [this](const RecordedRequest&) {
      std::lock_guard lock(m_mutex);
      // An empty string stands for "nothing released yet"; the first release thereby turns the
      // answer from 404 to 200.
      return m_current.empty() ? Reply{404, "no release"} : Reply{200, m_current};
    });
  }
  // The accessors return copies made under the lock, so a test can compare them at leisure while
  // the handlers remain free to write.
  std::string current() const {
    std::lock_guard lock(m_mutex);
    return m_current;
  }
  std::vector<std::string> backups() const {
    std::lock_guard lock(m_mutex);
    return m_backups;
  }
  std::vector<std::string> payloads() const {
    std::lock_guard lock(m_mutex);
    return m_payloads;
  }

  FakeBackend fb;

private:
  EcdsaKey m_key;
  mutable std::mutex m_mutex;
  std::string m_current;
  std::vector<std::string> m_backups;
  std::vector<std::string> m_payloads;
};

TEST(Road, InitPrepareReleaseTwiceThenFetchCurrent) {
  Sandbox box;
  StatefulBackend backend;
  fs::create_directories(box.root() / "tmp");
  RunOptions options;
  options.env = {{"CORVANE_BACKEND", backend.fb.url()},
                 {"CORVANE_TOKEN", "project-token"},
                 {"TMPDIR", (box.root() / "tmp").string()}};
  auto cvk = [&](std::vector<std::string> args, const RunOptions& with = {}) {
    std::vector<std::string> full{"--signing-method", "remote", "--tags", "road"};
    full.insert(full.end(), args.begin(), args.end());
    RunOptions merged = options;
    if (!with.cwd.empty()) merged.cwd = with.cwd;
    return run_cvk(box, full, merged);
  };

  auto init = cvk({"init", "--persist", "/data/corvane"});
  ASSERT_EQ(init.exit_code, 0) << init.out << init.err;
  EXPECT_NE(box.read("config.json").find("enrollment-token"), std::string::npos);
  auto fresh = manifest::manifest_from_json(box.read("manifest.json")).value();
  EXPECT_EQ(fresh.version, 1u);

  box.write("target/opt/app/run.sh", "#!/bin/sh\necho first\n");
  box.write("target/etc/app.conf", "mode=1\n");
  auto prepare = cvk({"prepare", "--target", "target"});
  ASSERT_EQ(prepare.exit_code, 0) << prepare.out << prepare.err;
  auto prepared = manifest::manifest_from_json(box.read("manifest.json")).value();
  ASSERT_EQ(prepared.files.size(), 2u);

  auto first = cvk({"release", "--name", "first"});
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  EXPECT_EQ(first.out.find("Prepared backup release"), std::string::npos);
  EXPECT_NE(first.out.find("Manifest uploaded successfully\nCompressed artifacts removed locally\n"),
            std::string::npos);
  auto released = manifest::manifest_from_json(box.read("manifest.json")).value();
  EXPECT_EQ(released.version, 2u);
  EXPECT_EQ(released.name, "first");
  EXPECT_EQ(backend.current(), box.read("manifest.json"));
  for (const auto& entry : released.files) {
    EXPECT_TRUE(entry.download_location.starts_with("https://cdn.example/payload-")) << entry.download_location;
  }
  EXPECT_EQ(backend.payloads().size(), 2u);

  // Released again without a new prepare: the payloads are gone and the manifest holds URLs.
  auto unprepared = cvk({"release"});
  EXPECT_EQ(unprepared.exit_code, 1);
  EXPECT_EQ(unprepared.err, "Error: inconsistency - release was not `prepared` beforehand\n\nCaused by:\n    \"" +
                                std::string(released.files[0].download_location) +
                                "\" is a download location, not a local payload\n");
  EXPECT_EQ(backend.current(), box.read("manifest.json"));

  box.write("target/opt/app/run.sh", "#!/bin/sh\necho second\n");
  auto prepare_again = cvk({"prepare", "--target", "target"});
  ASSERT_EQ(prepare_again.exit_code, 0) << prepare_again.out << prepare_again.err;
  auto second = cvk({"release"});
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_TRUE(second.out.find("Prepared backup release") < second.out.find("Uploaded asset"));
  EXPECT_NE(second.out.find("Backup manifest uploaded successfully\nManifest uploaded successfully\n"),
            std::string::npos);
  auto latest = manifest::manifest_from_json(box.read("manifest.json")).value();
  EXPECT_EQ(latest.version, 3u);
  ASSERT_EQ(backend.backups().size(), 1u);
  auto backup = manifest::manifest_from_json(backend.backups()[0]).value();
  EXPECT_EQ(backup.version, 4u);
  EXPECT_EQ(backup.name, "first");
  EXPECT_EQ(backup.id, released.id);

  // A fresh checkout picks up exactly what was released.
  fs::create_directories(box.root() / "checkout");
  RunOptions elsewhere;
  elsewhere.cwd = box.root() / "checkout";
  auto fetched = cvk({"fetch-current"}, elsewhere);
  ASSERT_EQ(fetched.exit_code, 0) << fetched.out << fetched.err;
  EXPECT_EQ(fetched.out, "Manifest fetched and written at ./manifest.json\n");
  EXPECT_EQ(box.read(box.root() / "checkout" / "manifest.json"), box.read("manifest.json"));

  const auto requests = backend.fb.requests();
  for (const auto& r : requests) {
    if (r.path() == "/releases" || r.path() == "/ota_files" || r.path() == "/releases/latest_manifest") {
      EXPECT_EQ(r.query(), "tags=road") << r.target;
    }
    EXPECT_EQ(r.header("User-Agent"), "cvk-1.5.0");
  }
}

} // namespace
} // namespace cvk::test
