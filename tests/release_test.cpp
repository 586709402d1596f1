/*
 * Exercises the release command end to end against a fake HTTP backend and a sandbox directory.
 * The fixture points process-wide environment variables at both, then a test scripts the replies,
 * writes a local manifest with its payload files and runs the command in process. The outcome is
 * judged from four sides: returned status, captured stdout, what is left on disk, and the requests
 * the backend recorded. Numbered signatures and URLs let the assertions prove ordering as well as
 * content. The ULID test needs none of this, and the final test runs the real binary with its own
 * environment.
 */
#include "arguments/cli.hpp"
#include "commands/release.hpp"
#include "util/random.hpp"
#include "manifest/file.hpp"
#include "manifest/manifest.hpp"

#include "backend_multipart.hpp"
#include "support/fake_backend.hpp"
#include "support/sandbox.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <set>

namespace cvk::backend {
namespace {

namespace fs = std::filesystem;
using test::FakeBackend;
using test::RecordedRequest;
using test::Reply;

using Part = test::MultipartPart;

std::vector<Part> parts_of(const RecordedRequest& request) { return test::multipart_parts(request); }

// Walks the cause links from the outermost error inwards, giving text such as "outer <- inner", so
// a failed assertion shows the root cause too.
std::string chain(const Error& error) {
  std::string out = error.message();
  for (const Error* cause = error.cause(); cause != nullptr; cause = cause->cause()) out += " <- " + cause->message();
  return out;
}

// googletest builds a new fixture for each test, so scripted replies, recorded requests, sandbox
// files and both counters start afresh every time.
class Release : public ::testing::Test {
protected:
  void SetUp() override {
    // An inherited proxy setting could divert requests meant for the fake backend.
    for (const char* name : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
      ::unsetenv(name);
    }
    ::setenv("CORVANE_BACKEND", fb.url().c_str(), 1);
    // The directory has to exist before a test calls backups(), because directory_iterator throws
    // on a missing path.
    fs::create_directories(tmp());
    ::setenv("TMPDIR", tmp().c_str(), 1);
    configure(arguments::ReleaseCmds{});
    // The backend signs (remote method) and stores payloads; signatures and URLs are numbered.
    fb.on("POST", "/tokens/ota_sign",
          [this](const RecordedRequest&) { return Reply{200, R"({"signature":"sig-)" + std::to_string(++m_signatures) + "\"}"}; });
    // The URL joins the uploaded filename with a running number, for example
    // "rootfs.img.corvanezstd-1", so one comparison shows both which payload was sent and in which
    // position. at(0) throws if the request carries no part.
    fb.on("POST", "/ota_files", [this](const RecordedRequest& r) {
      return Reply{200, R"({"url":"https://cdn.example/)" + parts_of(r).at(0).filename + "-" +
                            std::to_string(++m_uploads) + R"(","size":1})"};
    });
    // This is the default; a test that needs another answer registers the same method and path
    // again, and relies on the later registration winning.
    fb.on("POST", "/releases", Reply{200, "stored"});
  }
  // The variable outlives the fixture but names a directory inside its sandbox, so it must not
  // leak into later tests of the same process.
  void TearDown() override { ::unsetenv("TMPDIR"); }

  // Builds the options from scratch and replaces m_options whole, so a second call within a test
  // carries nothing over from the first. Passing std::nullopt gives a run without a token.
  void configure(arguments::Subcommand command, std::optional<std::string> token = "tok") {
    arguments::Cli cli;
    cli.token = std::move(token);
    cli.signing_method = "remote";
    cli.manifest_path = manifest_path();
    cli.tags = {"stable"};
    cli.command = std::move(command);
    m_options = std::move(cli);
  }
  arguments::Cli m_options;

  fs::path manifest_path() const { return box.work() / "manifest.json"; }
  fs::path tmp() const { return box.root() / "tmp"; }

  // A prepared manifest: a compressed rootfs, a compressed file, an archive and an asset kept uncompressed.
  manifest::ManifestInfo prepared(std::uint32_t version) {
    // Besides building the manifest this writes the payload files, and each download_location
    // starts as a local path that the release swaps for a URL. Calling it again rewrites the same
    // files.
    manifest::ManifestInfo m;
    m.id = "old";
    m.ts = "1.0";
    m.version = version;
    m.name = "old";
    m.signature = "prepared-signature";
    m.rootfs = manifest::RootfsEntry{"rootfs.img", box.write("rootfs.img.corvanezstd", "R").string(), "h0", {}, {}};
    m.files.push_back({"app", "/opt/app", box.write("tree/app.corvanezstd", "A").string(), "h1", {}, {}, {}});
    // The "archive" marker sets this entry apart from raw.bin: neither has the .corvanezstd
    // suffix, yet tree.zip is removed after a release and raw.bin stays.
    m.files.push_back({"tree.zip", "/opt", box.write("tree.zip", "Z").string(), "h2", {}, {}, "archive"});
    m.files.push_back({"raw.bin", "/opt/raw.bin", box.write("tree/raw.bin", "B").string(), "h3", {}, {}, {}});
    return m;
  }

  // A failing ASSERT returns only from this helper; the calling test records the failure and
  // carries on.
  void write_local(const manifest::ManifestInfo& m) { ASSERT_TRUE(manifest::write_manifest(m, manifest_path())); }
  manifest::ManifestInfo read_local() const { return manifest::manifest_from_json(box.read(manifest_path())).value(); }

  struct Run {
    Status status;
    std::string out;
  };
  // The cmds argument goes straight to the command and leaves m_options.command as configure() set
  // it. Capturing must end before the next run, since googletest allows one stdout capture at a
  // time.
  Run run(const arguments::ReleaseCmds& cmds = {}) {
    ::testing::internal::CaptureStdout();
    Status status = commands::release(m_options, cmds);
    return Run{status, ::testing::internal::GetCapturedStdout()};
  }

  std::vector<RecordedRequest> requests_to(const std::string& path) const {
    std::vector<RecordedRequest> out;
    for (const auto& r : fb.requests()) {
      // Compares the path without its query, so "?tags=stable" does not matter. The match is
      // exact: "/releases" does not pick up "/releases/latest_manifest".
      if (r.path() == path) out.push_back(r);
    }
    return out;
  }

  // Returns everything found in TMPDIR, so an empty result also rules out stray temporary files.
  // Iteration order is unspecified; check the size before using an index.
  std::vector<fs::path> backups() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(tmp())) out.push_back(entry.path());
    return out;
  }

  FakeBackend fb;
  test::Sandbox box;
  // Atomic so that reply handlers may count from a thread other than the test's. Pre-increment
  // makes the first number 1.
  std::atomic<int> m_signatures{0};
  std::atomic<int> m_uploads{0};
};

TEST(ReleaseUlid, FormatAndTime) {
  // The position of a character is its base-32 digit value: 'A' is 10 and 'Z' is 31, as I, L, O
  // and U are left out.
  const std::string alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string id = new_ulid();
    ASSERT_EQ(id.size(), 26u);
    EXPECT_EQ(id.find_first_not_of(alphabet), std::string::npos) << id;
    EXPECT_LE(id[0], '7'); // 128 bits in 130: the first character carries 3 bits
    std::uint64_t millis = 0;
    // The first ten characters hold the timestamp, most significant digit first: a prefix ending
    // in "1A" contributes 1 * 32 + 10 = 42.
    for (int c = 0; c < 10; ++c) millis = millis * 32 + alphabet.find(id[static_cast<std::size_t>(c)]);
    // Signed arithmetic is needed because the difference can go either way. The clock was read
    // once before the loop, so the five seconds also cover the loop's own running time.
    EXPECT_LE(static_cast<std::int64_t>(millis) - now.count(), 5000);
    EXPECT_GE(static_cast<std::int64_t>(millis) - now.count(), -5000);
    seen.insert(id);
  }
  // Many of the 50 ids may share a millisecond, so uniqueness rests on the part after the
  // timestamp.
  EXPECT_EQ(seen.size(), 50u);
}

// A 404 for the latest manifest means nothing was released yet: no version comparison, no backup,
// and a single signature.
TEST_F(Release, FirstRelease) {
  fb.on("GET", "/releases/latest_manifest", Reply{404, "none"});
  write_local(prepared(7));
  auto result = run();
  ASSERT_TRUE(result.status) << chain(result.status.error());
  EXPECT_EQ(result.out, "Read manifest at " + manifest_path().string() +
                            "\nUploaded rootfs\nUploaded asset app\nUploaded asset tree.zip\nUploaded asset raw.bin\n"
                            "Manifest uploaded successfully\nCompressed artifacts removed locally\n");

  auto m = read_local();
  // The local version 7 goes up by one. With no name given to the command, the name falls back to
  // the freshly generated id.
  EXPECT_EQ(m.version, 8u);
  EXPECT_EQ(m.id.size(), 26u);
  EXPECT_EQ(m.name, m.id);
  EXPECT_NE(m.ts, "1.0");
  EXPECT_EQ(m.signature, "sig-1");
  EXPECT_EQ(m.rootfs->download_location, "https://cdn.example/rootfs.img.corvanezstd-1");
  EXPECT_EQ(m.files[0].download_location, "https://cdn.example/app.corvanezstd-2");
  EXPECT_EQ(m.files[1].download_location, "https://cdn.example/tree.zip-3");
  EXPECT_EQ(m.files[2].download_location, "https://cdn.example/raw.bin-4");
  EXPECT_EQ(m.files[2].hash, "h3");

  // Generated payloads are gone, the user's own asset stays.
  EXPECT_FALSE(fs::exists(box.work() / "rootfs.img.corvanezstd"));
  EXPECT_FALSE(fs::exists(box.work() / "tree/app.corvanezstd"));
  EXPECT_FALSE(fs::exists(box.work() / "tree.zip"));
  EXPECT_TRUE(fs::exists(box.work() / "tree/raw.bin"));
  EXPECT_TRUE(backups().empty());

  auto all = fb.requests();
  std::vector<std::string> order;
  for (const auto& r : all) order.push_back(r.method + " " + r.target);
  // Signing comes after all four uploads have returned their URLs, and the manifest goes out last.
  // Only the signing request carries no tags.
  EXPECT_EQ(order, (std::vector<std::string>{"GET /releases/latest_manifest?tags=stable", "POST /ota_files?tags=stable",
                                             "POST /ota_files?tags=stable", "POST /ota_files?tags=stable",
                                             "POST /ota_files?tags=stable", "POST /tokens/ota_sign",
                                             "POST /releases?tags=stable"}));
  auto payload = parts_of(all[1]);
  ASSERT_EQ(payload.size(), 1u);
  EXPECT_EQ(payload[0].name, "file");
  EXPECT_EQ(payload[0].content, "R");
  auto uploaded = parts_of(all.back());
  ASSERT_EQ(uploaded.size(), 1u);
  EXPECT_EQ(uploaded[0].name, "release_manifest");
  EXPECT_EQ(uploaded[0].filename, "manifest.json");
  EXPECT_EQ(uploaded[0].type, "application/json");
  // The bytes sent must equal the file on disk, so the local copy is exactly what the backend
  // received.
  EXPECT_EQ(uploaded[0].content, box.read(manifest_path()));
}

TEST_F(Release, SecondReleaseKeepsSignedBackup) {
  auto released = prepared(7);
  // These values differ from the local manifest's, so the later checks prove that the backup was
  // built from the remote one.
  released.id = "01REMOTE0000000000000000000";
  released.name = "previous";
  released.signature = "remote-signature";
  fb.on("GET", "/releases/latest_manifest", Reply{200, manifest::manifest_to_compact_json(released).value()});
  write_local(prepared(7));
  auto result = run(arguments::ReleaseCmds{"v2"});
  ASSERT_TRUE(result.status) << chain(result.status.error());
  EXPECT_EQ(result.out, "Read manifest at " + manifest_path().string() +
                            "\nPrepared backup release\nUploaded rootfs\nUploaded asset app\nUploaded asset tree.zip\n"
                            "Uploaded asset raw.bin\nBackup manifest uploaded successfully\n"
                            "Manifest uploaded successfully\nCompressed artifacts removed locally\n");
  auto m = read_local();
  EXPECT_EQ(m.version, 8u);
  EXPECT_EQ(m.name, "v2");
  EXPECT_EQ(m.signature, "sig-2"); // the backup was signed first

  auto files = backups();
  ASSERT_EQ(files.size(), 1u);
  const std::string backup_name = files[0].filename().string();
  EXPECT_TRUE(backup_name.starts_with("current-manifest-")) << backup_name;
  EXPECT_TRUE(backup_name.ends_with(".json")) << backup_name;
  auto backup = manifest::manifest_from_json(box.read(files[0])).value();
  // Remote and local both start at 7; the new release takes 8 and the backup 9, so the backup
  // ranks above the release it could replace.
  EXPECT_EQ(backup.version, 9u);
  EXPECT_EQ(backup.signature, "sig-1");
  EXPECT_EQ(backup.id, released.id);
  EXPECT_EQ(backup.name, "previous");
  EXPECT_EQ(backup.ts, released.ts);

  auto releases = requests_to("/releases");
  // Both manifests travel in one POST, the backup part first.
  ASSERT_EQ(releases.size(), 1u);
  auto parts = parts_of(releases[0]);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].name, "backup_manifest");
  EXPECT_EQ(parts[0].filename, backup_name);
  EXPECT_EQ(parts[0].content, box.read(files[0]));
  EXPECT_EQ(parts[1].name, "release_manifest");
  EXPECT_EQ(parts[1].content, box.read(manifest_path()));
}

TEST_F(Release, VersionMismatchStopsBeforeAnyUpload) {
  auto released = prepared(4);
  fb.on("GET", "/releases/latest_manifest", Reply{200, manifest::manifest_to_compact_json(released).value()});
  write_local(prepared(3));
  // Snapshot of the file, to show that a refused release does not rewrite it.
  const std::string before = box.read(manifest_path());
  auto result = run();
  ASSERT_FALSE(result.status);
  EXPECT_EQ(result.status.error().message(),
            "error: remote manifest version '4' is different than local '3'\n"
            "        to override the currently uploaded manifest, remove your local 'manifest.json' file,\n"
            "        and fetch the latest available manifest with 'fetch-manifest' - you can then carry on with "
            "'prepare' and 'release'");
  EXPECT_EQ(box.read(manifest_path()), before);
  EXPECT_TRUE(requests_to("/ota_files").empty());
  EXPECT_TRUE(backups().empty());
}

TEST_F(Release, FailuresLeaveManifestAndPayloads) {
  struct Case {
    std::string name;
    // Runs after the default replies and the manifest are ready but before the manifest is
    // written, so a case can alter either.
    std::function<void(FakeBackend&, manifest::ManifestInfo&)> setup;
    std::string message; // a leading "/" stands for the backend's URL
  };
  const Case cases[] = {
      {"missing payload", [](FakeBackend&, manifest::ManifestInfo& m) { m.files[1].download_location = "/nonexistent/x"; },
       "inconsistency - release was not `prepared` beforehand"},
      {"released URL", [](FakeBackend&, manifest::ManifestInfo& m) { m.rootfs->download_location = "https://cdn/x"; },
       "inconsistency - release was not `prepared` beforehand"},
      {"upload 201", [](FakeBackend& f, manifest::ManifestInfo&) { f.on("POST", "/ota_files", Reply{201, R"({"url":"u"})"}); },
       "failed to submit data to corvane backend. Check internet connection"},
      {"upload 500", [](FakeBackend& f, manifest::ManifestInfo&) { f.on("POST", "/ota_files", Reply{500, "boom"}); },
       "/ota_files?tags=stable: status code 500"},
      {"reply without url", [](FakeBackend& f, manifest::ManifestInfo&) { f.on("POST", "/ota_files", Reply{200, R"({"href":"u"})"}); },
       "missing field `url`"},
      {"dropped upload", [](FakeBackend& f, manifest::ManifestInfo&) { f.on("POST", "/ota_files", Reply{.drop_before_body = true}); },
       "/ota_files?tags=stable: Network Error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own server with an empty request log, so the environment must be pointed
    // at the new URL before the run.
    FakeBackend server;
    ::setenv("CORVANE_BACKEND", server.url().c_str(), 1);
    server.on("GET", "/releases/latest_manifest", Reply{404, ""});
    server.on("POST", "/ota_files", Reply{200, R"({"url":"https://cdn.example/p"})"});
    server.on("POST", "/tokens/ota_sign", Reply{200, R"({"signature":"s"})"});
    server.on("POST", "/releases", Reply{200, ""});
    auto m = prepared(2);
    c.setup(server, m);
    write_local(m);
    const std::string before = box.read(manifest_path());
    auto result = run();
    ASSERT_FALSE(result.status);
    // Only the start of the message is compared, because the text after "Network Error: " depends
    // on the transport.
    const std::string expected = c.message.starts_with("/") ? server.url() + c.message : c.message;
    EXPECT_TRUE(result.status.error().message().starts_with(expected)) << chain(result.status.error());
    EXPECT_EQ(box.read(manifest_path()), before);
    EXPECT_TRUE(fs::exists(box.work() / "rootfs.img.corvanezstd"));
    EXPECT_TRUE(fs::exists(box.work() / "tree.zip"));
    // The GET for the latest manifest has a different path and is allowed; what must not happen is
    // publishing a manifest after a failed payload.
    for (const auto& r : server.requests()) EXPECT_NE(r.path(), "/releases");
  }
}

TEST_F(Release, FailedManifestUploadKeepsPayloads) {
  fb.on("GET", "/releases/latest_manifest", Reply{404, ""});
  fb.on("POST", "/releases", Reply{500, ""});
  write_local(prepared(2));
  auto result = run();
  ASSERT_FALSE(result.status);
  EXPECT_EQ(result.status.error().message(), fb.url() + "/releases?tags=stable: status code 500");
  // Version 2 became 3 on disk although the backend refused it. The payloads survive because
  // removal waits for a successful manifest upload.
  EXPECT_EQ(read_local().version, 3u); // written before the upload, as documented
  EXPECT_TRUE(fs::exists(box.work() / "rootfs.img.corvanezstd"));
  EXPECT_TRUE(fs::exists(box.work() / "tree/app.corvanezstd"));
  EXPECT_EQ(result.out.find("Manifest uploaded successfully"), std::string::npos);
}

TEST_F(Release, EmptyManifestUploadsOnlyTheManifest) {
  fb.on("GET", "/releases/latest_manifest", Reply{404, ""});
  manifest::ManifestInfo m;
  m.name = "default";
  write_local(m);
  auto result = run();
  ASSERT_TRUE(result.status) << chain(result.status.error());
  EXPECT_EQ(result.out, "Read manifest at " + manifest_path().string() +
                            "\nManifest uploaded successfully\nCompressed artifacts removed locally\n");
  EXPECT_TRUE(requests_to("/ota_files").empty());
  // The version was left at its default, so reading back 2 means a default of 1 raised once. The
  // removal message is printed even with no payloads.
  EXPECT_EQ(read_local().version, 2u);
}

TEST_F(Release, RefusalsBeforeAnyRequest) {
  configure(arguments::ReleaseCmds{}, std::nullopt);
  auto no_token = run();
  ASSERT_FALSE(no_token.status);
  EXPECT_EQ(no_token.status.error().message(), "no token defined");
  // The token has to be restored, otherwise its check would hide the missing manifest. No test
  // step has written one here.
  configure(arguments::ReleaseCmds{});
  auto no_manifest = run();
  ASSERT_FALSE(no_manifest.status);
  EXPECT_EQ(no_manifest.status.error().message(), "ERR: invalid manifest");
  EXPECT_TRUE(fb.requests().empty());
}

} // namespace
} // namespace cvk::backend

namespace cvk::backend {
namespace {

// Through the binary: a connection dropped in the middle of an upload is a clear failure with exit status 1,
// and nothing is written.
TEST(ReleaseBinary, DroppedUploadFailsCleanly) {
  // Without the fixture, the backend URL and TMPDIR reach the child process through options.env
  // instead of setenv.
  test::Sandbox box;
  FakeBackend fb;
  fb.on("GET", "/releases/latest_manifest", Reply{404, ""});
  fb.on("POST", "/ota_files", Reply{.drop_before_body = true});
  manifest::ManifestInfo m;
  m.name = "default";
  m.files.push_back({"big.bin", "/opt/big.bin", "big.bin.corvanezstd", "h", {}, {}, {}});
  // 8 << 20 is 8,388,608 bytes, large enough that the client is likely still sending when the
  // connection goes away.
  box.write("big.bin.corvanezstd", std::string(8 << 20, 'x'));
  box.write("manifest.json", manifest::manifest_to_pretty_json(m).value());
  fs::create_directories(box.root() / "tmp");
  test::RunOptions options;
  options.env = {{"CORVANE_BACKEND", fb.url()}, {"TMPDIR", (box.root() / "tmp").string()}};
  auto result = test::run_cvk(box, {"--token", "tok", "--signing-method", "remote", "release"}, options);
  EXPECT_EQ(result.exit_code, 1);
  // No tags are passed on this command line, so the URL has no query string, unlike in the
  // fixture's tests.
  EXPECT_TRUE(result.err.starts_with("Error: " + fb.url() + "/ota_files: Network Error: ")) << result.err;
  EXPECT_EQ(result.out, "Read manifest at ./manifest.json\n");
  EXPECT_EQ(box.read("manifest.json"), manifest::manifest_to_pretty_json(m).value());
  EXPECT_TRUE(fs::exists(box.work() / "big.bin.corvanezstd"));
  EXPECT_TRUE(fs::is_empty(box.root() / "tmp"));
}

} // namespace
} // namespace cvk::backend
