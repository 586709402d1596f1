#include "arguments/cli.hpp"
#include "assets/compress.hpp"
#include "commands/release.hpp"
#include "manifest/file.hpp"
#include "manifest/manifest.hpp"
#include "util/text.hpp"

#include "support/error_chain.hpp"
#include "support/fake_backend.hpp"
#include "support/multipart.hpp"
#include "support/prepared_release.hpp"
#include "support/sandbox.hpp"
#include "support/scoped_env.hpp"
#include "support/test_data.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

namespace cvk::backend {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeBackend;
using test::RecordedRequest;
using test::Reply;

using Part = test::MultipartPart;

std::vector<Part> parts_of(const RecordedRequest& request) { return test::multipart_parts(request); }

class Release : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char* name : test::k_proxy_variables)
      ::unsetenv(name);
    ::setenv("CORVANE_BACKEND", fb.url().c_str(), 1);
    fs::create_directories(tmp());
    ::setenv("TMPDIR", tmp().c_str(), 1);
    configure(arguments::ReleaseCmds{});
    // The backend signs (remote method) and stores payloads; signatures and URLs are numbered.
    fb.on("POST", "/tokens/ota_sign", [this](const RecordedRequest&) {
      return Reply{200, R"({"signature":"sig-)" + std::to_string(++m_signatures) + "\"}"};
    });
    fb.on("POST", "/ota_files", [this](const RecordedRequest& r) {
      // Several uploads run at once: each URL names its own payload, whatever the order of the replies.
      return Reply{200, R"({"url":"https://cdn.example/)" + parts_of(r).at(0).filename + R"(","size":1})"};
    });
    fb.on("POST", "/releases", Reply{200, "stored"});
  }
  void TearDown() override { ::unsetenv("TMPDIR"); }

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
    manifest::ManifestInfo m;
    m.id = "old";
    m.ts = "1.0";
    m.version = version;
    m.name = "old";
    m.signature = "prepared-signature";
    m.rootfs = manifest::RootfsEntry{"rootfs.img", payload("rootfs.img.corvanezstd", "R"), hash_of("R"), {}, {}};
    m.files.push_back({"app", "/opt/app", payload("tree/app.corvanezstd", "A"), hash_of("A"), {}, {}, {}});
    m.files.push_back({"tree.zip", "/opt", payload("tree.zip", "Z"), hash_of("Z"), {}, {}, "archive"});
    m.files.push_back({"raw.bin", "/opt/raw.bin", payload("tree/raw.bin", "B"), hash_of("B"), {}, {}, {}});
    return m;
  }
  std::string payload(const std::string& relative, const std::string& content) {
    return box.write(relative, content).string();
  }
  static std::string hash_of(const std::string& content) { return test::sha256_hex(content); }

  // A prepared manifest of `count` compressed files f0 ... whose payloads are f<i>.corvanezstd.
  manifest::ManifestInfo many(std::size_t count) {
    manifest::ManifestInfo m;
    m.version = 1;
    m.name = "many";
    for (std::size_t i = 0; i < count; ++i) {
      const std::string name = "f" + std::to_string(i);
      const std::string content = "payload " + std::to_string(i);
      m.files.push_back({name, "/opt/" + name, payload(name + ".corvanezstd", content), hash_of(content), {}, {}, {}});
    }
    return m;
  }
  // The index of the payload an upload carries ("f7.corvanezstd" gives 7).
  static std::size_t index_of(const RecordedRequest& request) {
    return std::stoul(parts_of(request).at(0).filename.substr(1));
  }

  void write_local(const manifest::ManifestInfo& m) { ASSERT_TRUE(manifest::write_manifest(m, manifest_path())); }
  manifest::ManifestInfo read_local() const { return manifest::manifest_from_json(box.read(manifest_path())).value(); }

  struct Run {
    Status status;
    std::string out;
  };
  Run run(const arguments::ReleaseCmds& cmds = {}) {
    ::testing::internal::CaptureStdout();
    Status status = commands::release(m_options, cmds);
    return Run{status, ::testing::internal::GetCapturedStdout()};
  }

  std::vector<RecordedRequest> requests_to(const std::string& path) const {
    std::vector<RecordedRequest> out;
    for (const auto& r : fb.requests()) {
      if (r.path() == path) out.push_back(r);
    }
    return out;
  }

  std::vector<fs::path> backups() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(tmp()))
      out.push_back(entry.path());
    return out;
  }

  FakeBackend fb;
  test::Sandbox box;
  std::atomic<int> m_signatures{0};
};

TEST_F(Release, FirstRelease) {
  fb.on("GET", "/releases/latest_manifest", Reply{404, "none"});
  write_local(prepared(7));
  auto result = run();
  ASSERT_TRUE(result.status) << test::chain_text(result.status.error());
  EXPECT_EQ(result.out, "Read manifest at " + manifest_path().string() +
                            "\nUploaded rootfs\nUploaded asset app\nUploaded asset tree.zip\nUploaded asset raw.bin\n"
                            "Manifest uploaded successfully\nCompressed artifacts removed locally\n");

  auto m = read_local();
  EXPECT_EQ(m.version, 8u);
  EXPECT_EQ(m.id.size(), 26u);
  EXPECT_EQ(m.name, m.id);
  EXPECT_NE(m.ts, "1.0");
  EXPECT_EQ(m.signature, "sig-1");
  EXPECT_EQ(m.rootfs->download_location, "https://cdn.example/rootfs.img.corvanezstd");
  EXPECT_EQ(m.files[0].download_location, "https://cdn.example/app.corvanezstd");
  EXPECT_EQ(m.files[1].download_location, "https://cdn.example/tree.zip");
  EXPECT_EQ(m.files[2].download_location, "https://cdn.example/raw.bin");
  EXPECT_EQ(m.files[2].hash, hash_of("B"));

  // Generated payloads are gone, the user's own asset stays.
  EXPECT_FALSE(fs::exists(box.work() / "rootfs.img.corvanezstd"));
  EXPECT_FALSE(fs::exists(box.work() / "tree/app.corvanezstd"));
  EXPECT_FALSE(fs::exists(box.work() / "tree.zip"));
  EXPECT_TRUE(fs::exists(box.work() / "tree/raw.bin"));
  EXPECT_TRUE(backups().empty());

  auto all = fb.requests();
  std::vector<std::string> order;
  for (const auto& r : all)
    order.push_back(r.method + " " + r.target);
  EXPECT_EQ(order, (std::vector<std::string>{"GET /releases/latest_manifest?tags=stable", "POST /ota_files?tags=stable",
                                             "POST /ota_files?tags=stable", "POST /ota_files?tags=stable",
                                             "POST /ota_files?tags=stable", "POST /tokens/ota_sign",
                                             "POST /releases?tags=stable"}));
  for (std::size_t i = 1; i <= 4; ++i) {
    auto payload = parts_of(all[i]);
    ASSERT_EQ(payload.size(), 1u);
    EXPECT_EQ(payload[0].name, "file");
    if (payload[0].filename == "rootfs.img.corvanezstd") {
      EXPECT_EQ(payload[0].content, "R");
    }
  }
  auto uploaded = parts_of(all.back());
  ASSERT_EQ(uploaded.size(), 1u);
  EXPECT_EQ(uploaded[0].name, "release_manifest");
  EXPECT_EQ(uploaded[0].filename, "manifest.json");
  EXPECT_EQ(uploaded[0].type, "application/json");
  EXPECT_EQ(uploaded[0].content, box.read(manifest_path()));
}

TEST_F(Release, SecondReleaseKeepsSignedBackup) {
  auto released = prepared(7);
  released.id = "01REMOTE0000000000000000000";
  released.name = "previous";
  released.signature = "remote-signature";
  fb.on("GET", "/releases/latest_manifest", Reply{200, manifest::manifest_to_compact_json(released).value()});
  write_local(prepared(7));
  auto result = run(arguments::ReleaseCmds{"v2"});
  ASSERT_TRUE(result.status) << test::chain_text(result.status.error());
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
  EXPECT_EQ(backup.version, 9u);
  EXPECT_EQ(backup.signature, "sig-1");
  EXPECT_EQ(backup.id, released.id);
  EXPECT_EQ(backup.name, "previous");
  EXPECT_EQ(backup.ts, released.ts);

  auto releases = requests_to("/releases");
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
    std::function<void(FakeBackend&, manifest::ManifestInfo&)> setup;
    std::string message; // a leading "/" stands for the backend's URL
  };
  const Case cases[] = {
      {"missing payload",
       [](FakeBackend&, manifest::ManifestInfo& m) { m.files[1].download_location = "/nonexistent/x"; },
       "inconsistency - release was not `prepared` beforehand"},
      {"released URL", [](FakeBackend&, manifest::ManifestInfo& m) { m.rootfs->download_location = "https://cdn/x"; },
       "inconsistency - release was not `prepared` beforehand"},
      {"upload 201",
       [](FakeBackend& f, manifest::ManifestInfo&) {
         f.on("POST", "/ota_files", Reply{201, R"({"url":"u"})"});
       },
       "failed to submit data to corvane backend. Check internet connection"},
      {"upload 500",
       [](FakeBackend& f, manifest::ManifestInfo&) {
         f.on("POST", "/ota_files", Reply{500, "boom"});
       },
       "/ota_files?tags=stable: status code 500"},
      {"reply without url",
       [](FakeBackend& f, manifest::ManifestInfo&) {
         f.on("POST", "/ota_files", Reply{200, R"({"href":"u"})"});
       },
       "missing field `url`"},
      {"dropped upload",
       [](FakeBackend& f, manifest::ManifestInfo&) { f.on("POST", "/ota_files", Reply{.drop_before_body = true}); },
       "/ota_files?tags=stable: Network Error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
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
    const std::string expected = c.message.starts_with("/") ? server.url() + c.message : c.message;
    EXPECT_TRUE(result.status.error().message().starts_with(expected)) << test::chain_text(result.status.error());
    EXPECT_EQ(box.read(manifest_path()), before);
    EXPECT_TRUE(fs::exists(box.work() / "rootfs.img.corvanezstd"));
    EXPECT_TRUE(fs::exists(box.work() / "tree.zip"));
    for (const auto& r : server.requests())
      EXPECT_NE(r.path(), "/releases");
  }
}

TEST_F(Release, FailedManifestUploadLeavesEverythingForASecondRun) {
  fb.on("GET", "/releases/latest_manifest", Reply{404, ""});
  fb.on("POST", "/releases", Reply{500, ""});
  write_local(prepared(2));
  const std::string before = box.read(manifest_path());
  auto result = run();
  ASSERT_FALSE(result.status);
  EXPECT_EQ(result.status.error().message(), fb.url() + "/releases?tags=stable: status code 500");
  // The new manifest was uploaded from a temporary file under the manifest's own name; the local manifest
  // changes only once the backend took it.
  auto attempt = parts_of(requests_to("/releases").at(0));
  ASSERT_EQ(attempt.size(), 1u);
  EXPECT_EQ(attempt[0].filename, "manifest.json");
  EXPECT_EQ(manifest::manifest_from_json(attempt[0].content).value().version, 3u);
  EXPECT_EQ(box.read(manifest_path()), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(box.work()), fs::directory_iterator()), 4) << "no temporary file left";
  EXPECT_TRUE(fs::exists(box.work() / "rootfs.img.corvanezstd"));
  EXPECT_TRUE(fs::exists(box.work() / "tree/app.corvanezstd"));
  EXPECT_EQ(result.out.find("Manifest uploaded successfully"), std::string::npos);

  // The same release runs again once the backend is back.
  fb.on("POST", "/releases", Reply{200, "stored"});
  auto again = run();
  ASSERT_TRUE(again.status) << test::chain_text(again.status.error());
  EXPECT_EQ(read_local().version, 3u);
  EXPECT_EQ(parts_of(requests_to("/releases").back()).at(0).content, box.read(manifest_path()));
}

TEST_F(Release, PayloadsAreCheckedBeforeAnythingIsSent) {
  struct Case {
    std::string name;
    std::function<void(manifest::ManifestInfo&)> tamper;
    std::string message; // how the error begins
  };
  const Case cases[] = {
      {"payload changed after prepare",
       [this](manifest::ManifestInfo&) { box.write("tree/app.corvanezstd", "changed"); },
       "the payload \"" + (box.work() / "tree/app.corvanezstd").string() + "\" no longer matches the manifest"},
      {"prepare killed before the manifest was written",
       [this](manifest::ManifestInfo&) { box.write("tree.zip", "a newer archive"); },
       "the payload \"" + (box.work() / "tree.zip").string() + "\" no longer matches the manifest"},
      {"a released manifest names a local file outside the tree",
       [this](manifest::ManifestInfo& m) {
         m.files[1].download_location = box.write("../elsewhere/secret.corvanezstd", "secret").string();
       },
       "the payload \"" + (box.work() / "../elsewhere/secret.corvanezstd").string() + "\" no longer matches"},
      {"a directory", [this](manifest::ManifestInfo& m) { m.files[2].download_location = box.work().string(); },
       "inconsistency - release was not `prepared` beforehand"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fb.clear_requests();
    fb.on("GET", "/releases/latest_manifest", Reply{404, ""});
    auto m = prepared(2);
    write_local(m);
    c.tamper(m);
    write_local(m);
    const std::string before = box.read(manifest_path());
    auto result = run();
    ASSERT_FALSE(result.status);
    EXPECT_TRUE(result.status.error().message().starts_with(c.message)) << test::chain_text(result.status.error());
    if (c.message.starts_with("the payload")) {
      EXPECT_TRUE(result.status.error().message().ends_with("run `prepare` again")) << result.status.error().message();
    }
    for (const auto& r : fb.requests())
      EXPECT_EQ(r.method, "GET") << r.target;
    EXPECT_EQ(box.read(manifest_path()), before);
    EXPECT_TRUE(fs::exists(box.work() / "tree.zip"));
    EXPECT_TRUE(fs::exists(box.root() / "elsewhere/secret.corvanezstd") || c.name.find("outside") == std::string::npos);
  }
}

TEST_F(Release, OnlyNoReleaseYetSkipsTheVersionCheck) {
  struct Case {
    std::string name;
    Reply reply;
    std::string message; // a leading "/" stands for the backend's URL
  };
  const Case cases[] = {
      {"server error", Reply{500, "oops"}, "/releases/latest_manifest?tags=stable: status code 500"},
      {"refused token", Reply{401, ""}, "/releases/latest_manifest?tags=stable: status code 401"},
      {"dropped connection", Reply{.drop = true}, "/releases/latest_manifest?tags=stable: "},
      {"unreadable reply", Reply{200, "<html>"}, "expected value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackend server;
    ::setenv("CORVANE_BACKEND", server.url().c_str(), 1);
    server.on("GET", "/releases/latest_manifest", c.reply);
    write_local(prepared(2));
    const std::string before = box.read(manifest_path());
    auto result = run();
    ASSERT_FALSE(result.status);
    EXPECT_EQ(result.status.error().message(), "cant fetch current manifest");
    ASSERT_NE(result.status.error().cause(), nullptr);
    const std::string expected = c.message.starts_with("/") ? server.url() + c.message : c.message;
    EXPECT_TRUE(result.status.error().cause()->message().starts_with(expected))
        << test::chain_text(result.status.error());
    for (const auto& r : server.requests())
      EXPECT_EQ(r.method, "GET") << r.target;
    EXPECT_EQ(box.read(manifest_path()), before);
  }
}

TEST_F(Release, EmptyManifestUploadsOnlyTheManifest) {
  fb.on("GET", "/releases/latest_manifest", Reply{404, ""});
  manifest::ManifestInfo m;
  m.name = "default";
  write_local(m);
  auto result = run();
  ASSERT_TRUE(result.status) << test::chain_text(result.status.error());
  EXPECT_EQ(result.out, "Read manifest at " + manifest_path().string() +
                            "\nManifest uploaded successfully\nCompressed artifacts removed locally\n");
  EXPECT_TRUE(requests_to("/ota_files").empty());
  EXPECT_EQ(read_local().version, 2u);
}

TEST_F(Release, RefusalsBeforeAnyRequest) {
  configure(arguments::ReleaseCmds{}, std::nullopt);
  auto no_token = run();
  ASSERT_FALSE(no_token.status);
  EXPECT_EQ(no_token.status.error().message(), "no token defined");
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
  test::Sandbox box;
  FakeBackend fb;
  fb.on("GET", "/releases/latest_manifest", Reply{404, ""});
  fb.on("POST", "/ota_files", Reply{.drop_before_body = true});
  manifest::ManifestInfo m;
  m.name = "default";
  const auto big = box.write("big.bin.corvanezstd", std::string(8 << 20, 'x'));
  m.files.push_back(
      {"big.bin", "/opt/big.bin", "big.bin.corvanezstd", assets::sha256_file_hex(big).value(), {}, {}, {}});
  box.write("manifest.json", manifest::manifest_to_pretty_json(m).value());
  fs::create_directories(box.root() / "tmp");
  test::RunOptions options;
  options.env = {{"CORVANE_BACKEND", fb.url()}, {"TMPDIR", (box.root() / "tmp").string()}};
  auto result = test::run_cvk(box, {"--token", "tok", "--signing-method", "remote", "release"}, options);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_TRUE(result.err.starts_with("Error: " + fb.url() + "/ota_files: Network Error: ")) << result.err;
  EXPECT_EQ(result.out, "Read manifest at ./manifest.json\n");
  EXPECT_EQ(box.read("manifest.json"), manifest::manifest_to_pretty_json(m).value());
  EXPECT_TRUE(fs::exists(box.work() / "big.bin.corvanezstd"));
  EXPECT_TRUE(fs::is_empty(box.root() / "tmp"));
}

// Rewrites keep the manifest's permission bits: a 0640 manifest stays 0640 through prepare and release.
TEST(ReleaseBinary, ManifestKeepsItsPermissions) {
  test::Sandbox box;
  FakeBackend fb;
  fb.on("GET", "/releases/latest_manifest", Reply{404, ""});
  fb.on("POST", "/tokens/ota_sign", Reply{200, R"({"signature":"s"})"});
  fb.on("POST", "/ota_files", Reply{200, R"({"url":"https://cdn.example/p"})"});
  fb.on("POST", "/releases", Reply{200, ""});
  box.write("fw.bin", "firmware");
  manifest::ManifestInfo m;
  m.name = "default";
  box.write("manifest.json", manifest::manifest_to_pretty_json(m).value());
  fs::permissions(box.work() / "manifest.json", fs::perms(0640));
  fs::create_directories(box.root() / "tmp");
  test::RunOptions options;
  options.env = {{"CORVANE_BACKEND", fb.url()}, {"TMPDIR", (box.root() / "tmp").string()}};
  for (std::vector<std::string> command : {std::vector<std::string>{"prepare", "-t", "fw.bin"}, {"release"}}) {
    std::vector<std::string> args{"--token", "tok", "--signing-method", "remote"};
    args.insert(args.end(), command.begin(), command.end());
    auto result = test::run_cvk(box, args, options);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(fs::status(box.work() / "manifest.json").permissions(), fs::perms(0640)) << command[0];
  }
  EXPECT_EQ(manifest::manifest_from_json(box.read("manifest.json")).value().version, 2u);
}

TEST_F(Release, PayloadsGoUpAtOnceAndAreReportedInManifestOrder) {
  // Later payloads are answered sooner: the lines and the URLs still follow the manifest.
  fb.on("GET", "/releases/latest_manifest", Reply{404, ""});
  fb.on("POST", "/ota_files", [](const RecordedRequest& r) {
    const std::size_t i = index_of(r);
    std::this_thread::sleep_for(std::chrono::milliseconds(15 * (12 - static_cast<int>(i))));
    return Reply{200, R"({"url":"https://cdn.example/)" + std::to_string(i) + R"("})"};
  });
  write_local(many(12));
  auto result = run();
  ASSERT_TRUE(result.status) << test::chain_text(result.status.error());
  std::string expected = "Read manifest at " + manifest_path().string() + "\n";
  for (int i = 0; i < 12; ++i)
    expected += "Uploaded asset f" + std::to_string(i) + "\n";
  EXPECT_EQ(result.out, expected + "Manifest uploaded successfully\nCompressed artifacts removed locally\n");
  auto m = read_local();
  for (std::size_t i = 0; i < m.files.size(); ++i)
    EXPECT_EQ(m.files[i].download_location, "https://cdn.example/" + std::to_string(i));
}

TEST_F(Release, FailedUploadOfTheTenthOfFortyUploadsNoManifestAndKeepsEveryFile) {
  // Each upload takes a while, as over a slow link; the tenth is refused. The nine before it are reported, the
  // manifest is not uploaded, and the manifest and every payload file stay as they were.
  fb.on("GET", "/releases/latest_manifest", Reply{404, ""});
  fb.on("POST", "/ota_files", [](const RecordedRequest& r) {
    const std::size_t i = index_of(r);
    if (i == 9) return Reply{500, "broken"};
    std::this_thread::sleep_for(50ms);
    return Reply{200, R"({"url":"https://cdn.example/)" + std::to_string(i) + R"("})"};
  });
  write_local(many(40));
  const auto files = test::snapshot(box, box.work());
  auto result = run();
  ASSERT_FALSE(result.status);
  EXPECT_EQ(result.status.error().message(), fb.url() + "/ota_files?tags=stable: status code 500");
  std::string expected = "Read manifest at " + manifest_path().string() + "\n";
  for (int i = 0; i < 9; ++i)
    expected += "Uploaded asset f" + std::to_string(i) + "\n";
  EXPECT_EQ(result.out, expected);
  EXPECT_TRUE(requests_to("/releases").empty());
  EXPECT_TRUE(requests_to("/tokens/ota_sign").empty());
  EXPECT_EQ(test::snapshot(box, box.work()), files);
  // No upload started once the failure was known: with 8 at a time, none past the 17th.
  for (const auto& r : requests_to("/ota_files"))
    EXPECT_LE(index_of(r), 16u);
}

TEST_F(Release, PayloadRewrittenDuringTheReleaseIsNotPublished) {
  // A second `prepare` rewrites a payload after the release checked it. The bytes read for the upload are hashed as
  // they are sent: the release stops before the manifest upload, naming the payload with the hash the manifest records.
  const fs::path rewritten = box.work() / "tree/app.corvanezstd";
  fb.on("GET", "/releases/latest_manifest", Reply{404, ""});
  write_local(prepared(2));
  const std::string before = box.read(manifest_path());
  // One upload at a time: the payload is rewritten when the backend takes the first one, after the plan checked
  // it and before its own upload reads it.
  std::atomic<bool> changed{false};
  fb.on("POST", "/ota_files", [&](const RecordedRequest& r) {
    if (!changed.exchange(true)) box.write(rewritten, "A rewritten by a second prepare");
    std::this_thread::sleep_for(100ms);
    return Reply{200, R"({"url":"https://cdn.example/)" + parts_of(r).at(0).filename + R"("})"};
  });
  auto result = run(arguments::ReleaseCmds{.transfers = 1});
  ASSERT_FALSE(result.status);
  EXPECT_EQ(
      result.status.error().message(),
      "the payload \"" + rewritten.string() +
          "\" no longer matches the manifest: the bytes sent for it do not have the SHA-256 the manifest records (" +
          hash_of("A") + "); run `prepare` again");
  EXPECT_TRUE(requests_to("/releases").empty());
  EXPECT_EQ(box.read(manifest_path()), before);
  for (const auto& r : requests_to("/ota_files")) {
    if (r.body.find("rewritten") != std::string::npos) {
      EXPECT_FALSE(r.body.ends_with("--")) << "a whole body";
    }
  }
}

TEST(ReleaseBinary, RetriesAreToldOneLineEachAndTheManifestUploadIsNeverRetried) {
  test::Sandbox box;
  FakeBackend fb;
  fb.on("GET", "/releases/latest_manifest", Reply{404, ""});
  fb.on("POST", "/tokens/ota_sign", Reply{200, R"({"signature":"s"})"});
  // The payload upload is answered 503 twice (the first time without a Retry-After, so the back-off of 1 s
  // applies), then 200.
  std::atomic<int> uploads{0};
  fb.on("POST", "/ota_files", [&](const RecordedRequest&) {
    const int attempt = ++uploads;
    if (attempt == 1) return Reply{503, "busy"};
    if (attempt == 2) return Reply{503, "busy", {{"Retry-After", "0"}}};
    return Reply{200, R"({"url":"https://cdn.example/app"})"};
  });
  std::atomic<int> releases{0};
  fb.on("POST", "/releases", [&](const RecordedRequest&) {
    return ++releases == 1 ? Reply{200, "stored"} : Reply{503, "busy", {{"Retry-After", "0"}}};
  });
  auto prepare = [&] {
    manifest::ManifestInfo m;
    m.name = "default";
    m.version = static_cast<std::uint32_t>(releases.load() + 1);
    const auto payload = box.write("app.bin.corvanezstd", "application");
    m.files.push_back(
        {"app.bin", "/opt/app.bin", "app.bin.corvanezstd", assets::sha256_file_hex(payload).value(), {}, {}, {}});
    box.write("manifest.json", manifest::manifest_to_pretty_json(m).value());
  };
  fs::create_directories(box.root() / "tmp");
  test::RunOptions options;
  options.env = {{"CORVANE_BACKEND", fb.url()}, {"TMPDIR", (box.root() / "tmp").string()}};
  const std::vector<std::string> release{"--token", "tok", "--signing-method", "remote", "release"};

  prepare();
  std::vector<std::string> args = release;
  args.insert(args.end(), {"--retries", "2"});
  auto retried = test::run_cvk(box, args, options);
  ASSERT_EQ(retried.exit_code, 0) << retried.err;
  const std::string upload = "Retrying POST " + fb.url() + "/ota_files for \"app.bin.corvanezstd\" in ";
  EXPECT_EQ(retried.err,
            upload + "1 s (attempt 2 of 3): status code 503\n" + upload + "0 s (attempt 3 of 3): status code 503\n");
  EXPECT_EQ(retried.out, "Read manifest at ./manifest.json\nUploaded asset app.bin\nManifest uploaded successfully\n"
                         "Compressed artifacts removed locally\n");
  EXPECT_EQ(uploads.load(), 3);

  // The manifest upload may have been published when it fails: it is not sent again, whatever the retries.
  prepare();
  const std::string before = box.read("manifest.json");
  options.env["CORVANE_RETRIES"] = "2";
  auto refused = test::run_cvk(box, release, options);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "Error: " + fb.url() + "/releases: status code 503\n");
  EXPECT_EQ(releases.load(), 2);
  EXPECT_EQ(box.read("manifest.json"), before);
}

// `release --dry-run` through the binary: every check of a release, and nothing changed anywhere.
class ReleaseDryRun : public test::PreparedRelease {};

TEST_F(ReleaseDryRun, ChangesNothingAnywhere) {
  sign_and_write(m_manifest);
  fb.on("GET", "/releases/latest_manifest", Reply{200, manifest::manifest_to_compact_json(m_manifest).value()});
  const auto before = test::snapshot(box, box.root());
  test::RunResult r = cvk({"--token", "tok", "release", "--dry-run"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(test::snapshot(box, box.root()), before);
  for (const auto& request : fb.requests())
    EXPECT_EQ(request.method, "GET") << request.target;
  EXPECT_NE(r.out.find("Backup: the current release (version 3) would be kept as a backup with version 5"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Would upload rootfs: " + m_manifest.rootfs->download_location + " ("), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Would upload asset tree: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("sha256 " + m_manifest.files[0].hash + ")"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Version: 3 -> 4"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Would remove afterwards: " + (box.work() / "tree.zip").string()), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Password"), std::string::npos) << "no signature, no prompt";

  // It stops with the error the release would stop with.
  fs::remove(m_manifest.files[0].download_location);
  test::RunResult missing = cvk({"--token", "tok", "release", "--dry-run"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "Error: inconsistency - release was not `prepared` beforehand\n");
  auto newer = m_manifest;
  newer.version = 9;
  fb.on("GET", "/releases/latest_manifest", Reply{200, manifest::manifest_to_compact_json(newer).value()});
  test::RunResult mismatch = cvk({"--token", "tok", "release", "--dry-run"});
  EXPECT_EQ(mismatch.exit_code, 1);
  EXPECT_TRUE(mismatch.err.starts_with("Error: error: remote manifest version '9' is different than local '3'"))
      << mismatch.err;
  for (const auto& request : fb.requests())
    EXPECT_EQ(request.method, "GET") << request.target;
}

} // namespace
} // namespace cvk::backend
