/*
 * Tests the release command against a scripted fake backend, partly by calling it in this process
 * and partly by running the binary in a sandbox directory. A test registers the backend's replies,
 * writes a local manifest whose payload files exist on disk, runs the command, then compares the
 * printed lines, the requests the backend recorded, the rewritten manifest and the files left
 * behind. A handler registered later for a route takes the place of the earlier one, which is how
 * a test departs from its fixture's defaults. Release runs the command in process and uses
 * numbered signatures to show signing order, while ReleaseTrust goes through the binary with real
 * P-256 signatures. The backend's address travels in CORVANE_BACKEND, so it has to be set before
 * the command starts.
 */
#include "arguments/cli.hpp"
#include "assets/compress.hpp"
#include "commands/release.hpp"
#include "manifest/file.hpp"
#include "manifest/manifest.hpp"
#include "signing/sign.hpp"
#include "signing/signer.hpp"
#include "util/text.hpp"

#include "support/devserver_process.hpp"
#include "support/ecdsa_key.hpp"
#include "support/error_chain.hpp"
#include "support/fake_backend.hpp"
#include "support/json_document.hpp"
#include "support/large_release.hpp"
#include "support/latency_proxy.hpp"
#include "support/manifest_edit.hpp"
#include "support/multipart.hpp"
#include "support/prepared_release.hpp"
#include "support/sandbox.hpp"
#include "support/scoped_env.hpp"
#include "support/stdout_lines.hpp"
#include "support/test_data.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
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

// Runs the command inside the test process. The environment is therefore shared by the whole test
// program: SetUp sets it anew for each test, and a test that starts its own server has to point
// CORVANE_BACKEND at that server itself.
class Release : public ::testing::Test {
protected:
  void SetUp() override {
    // The command runs in this process and would inherit the proxy settings of whoever starts the
    // tests, which could route its requests away from the fake backend.
    for (const char* name : test::k_proxy_variables)
      ::unsetenv(name);
    ::setenv("CORVANE_BACKEND", fb.url().c_str(), 1);
    // The directory has to exist before anything runs: the command writes its backup manifest
    // below TMPDIR, and backups() iterates over the directory, which throws when it is missing.
    fs::create_directories(tmp());
    ::setenv("TMPDIR", tmp().c_str(), 1);
    // Depends on the sandbox only, so it can be called again later in a test to start from fresh
    // options.
    configure(arguments::ReleaseCmds{});
    // The backend signs (remote method) and stores payloads; signatures and URLs are numbered. Its public key
    // checks the current release before it is kept as a backup.
    fb.on("GET", "/tokens/ota_signing_pubkey", Reply{200, m_key.public_key_body()});
    // The number in the signature tells which request was answered first: the first signing
    // request gets "sig-1", the second "sig-2". Tests read the order of signing from this, so the
    // signatures are not real ones and cannot be verified.
    fb.on("POST", "/tokens/ota_sign", [this](const RecordedRequest&) {
      return Reply{200, R"({"signature":"sig-)" + std::to_string(++m_signatures) + "\"}"};
    });
    fb.on("POST", "/ota_files", [this](const RecordedRequest& r) {
      // Several uploads run at once: each URL names its own payload, whatever the order of the replies.
      return Reply{200, R"({"url":"https://cdn.example/)" + parts_of(r).at(0).filename + R"(","size":1})"};
    });
    fb.on("POST", "/releases", Reply{200, "stored"});
  }
  // Later tests in the same process must not inherit a TMPDIR that points into this test's
  // sandbox. CORVANE_BACKEND can stay, as the next SetUp overwrites it.
  void TearDown() override { ::unsetenv("TMPDIR"); }

  // Builds the options from nothing, so no value of an earlier call survives. Passing std::nullopt
  // as the token stands for a command line without one.
  void configure(arguments::Subcommand command, std::optional<std::string> token = "tok") {
    arguments::Cli cli;
    cli.token = std::move(token);
    cli.signing_method = "remote";
    cli.manifest_path = manifest_path();
    cli.tags = {"stable"};
    cli.command = std::move(command);
    m_options = std::move(cli);
  }
  // The global options that run() hands to the command. The release options are passed to run()
  // separately, so a flag given there does not appear in the command stored here.
  arguments::Cli m_options;

  fs::path manifest_path() const { return box.work() / "manifest.json"; }
  fs::path tmp() const { return box.root() / "tmp"; }

  // A prepared manifest: a compressed rootfs, a compressed file, an archive and an asset kept uncompressed.
  manifest::ManifestInfo prepared(std::uint32_t version) {
    // The payload files are written while the entries are built, so calling this again also
    // restores files that an earlier run deleted or a test changed. Each payload is a single
    // letter and the recorded hash is that letter's, which is enough because the release compares
    // bytes with the hash and does not unpack them.
    manifest::ManifestInfo m;
    m.id = "old";
    m.ts = "1.0";
    m.version = version;
    m.name = "old";
    // A placeholder that a successful release replaces; tests look for the backend's signature in
    // its place.
    m.signature = "prepared-signature";
    // The rootfs entry is reported and uploaded ahead of the files, so the expected output in the
    // tests starts with it.
    m.rootfs = manifest::RootfsEntry{"rootfs.img", payload("rootfs.img.corvanezstd", "R"), hash_of("R"), {}, {}};
    m.files.push_back({"app", "/opt/app", payload("tree/app.corvanezstd", "A"), hash_of("A"), {}, {}, {}});
    // The last field marks the entry as an archive. Together with the .zip name it makes the
    // payload one that the release may delete afterwards.
    m.files.push_back({"tree.zip", "/opt", payload("tree.zip", "Z"), hash_of("Z"), {}, {}, "archive"});
    // The payload is the asset itself, with no .corvanezstd ending. It belongs to the user, so it
    // has to survive the cleanup that removes the other three.
    m.files.push_back({"raw.bin", "/opt/raw.bin", payload("tree/raw.bin", "B"), hash_of("B"), {}, {}, {}});
    return m;
  }
  // `m` as the backend serves it once released: URLs for its payloads, signed with the backend's key.
  manifest::ManifestInfo released_form(manifest::ManifestInfo m) const {
    // The URLs go in before the signature is made, because the signature covers them; signing
    // first would leave a manifest that fails the check made before a backup. The parameter is a
    // copy, so the caller's manifest keeps its local paths.
    test::relocate_payloads(m,
                            [](const manifest::EntryView& e) { return "https://cdn.example/" + std::string(e.name); });
    m.signature = m_key.sign(m);
    return m;
  }
  // Returns the path of the file just written, ready to be used as an entry's download location. A
  // relative name is taken from the sandbox's work directory.
  std::string payload(const std::string& relative, const std::string& content) {
    return box.write(relative, content).string();
  }
  static std::string hash_of(const std::string& content) { return test::sha256_hex(content); }

  // A prepared manifest of `count` compressed files f0 ... whose payloads are f<i>.corvanezstd.
  manifest::ManifestInfo many(std::size_t count) {
    // The sizes matter to the byte counts of the dry run: "payload 7" has 9 bytes, and from f10 on
    // the content has 10. The version is 1, so a local and a current manifest both built here pass
    // the version check.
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
    // Drops the leading "f" and lets stoul stop at the first character that is no digit, so the
    // ending needs no trimming. Works only for payloads made by many(): a name such as
    // "rootfs.img" would make stoul throw.
    return std::stoul(parts_of(request).at(0).filename.substr(1));
  }

  // The ASSERT leaves only this helper when writing fails. The test itself goes on and would then
  // run against the previous manifest, or none, with the failure already recorded.
  void write_local(const manifest::ManifestInfo& m) { ASSERT_TRUE(manifest::write_manifest(m, manifest_path())); }
  manifest::ManifestInfo read_local() const { return manifest::manifest_from_json(box.read(manifest_path())).value(); }

  // What one run gave: its status, and everything it printed to standard output while it ran.
  struct Run {
    Status status;
    std::string out;
  };
  // The capture has to be ended on every path, since GoogleTest allows only one capture of
  // standard output at a time. The status is therefore stored first and not asserted here; callers
  // check it after the output has been collected.
  Run run(const arguments::ReleaseCmds& cmds = {}) {
    ::testing::internal::CaptureStdout();
    Status status = commands::release(m_options, cmds);
    return Run{status, ::testing::internal::GetCapturedStdout()};
  }

  // Compares the path without the query, so "/ota_files" also finds requests sent to
  // "/ota_files?tags=stable". The order of arrival is kept, which tests rely on when they take the
  // first or the last request.
  std::vector<RecordedRequest> requests_to(const std::string& path) const {
    std::vector<RecordedRequest> out;
    for (const auto& r : fb.requests()) {
      if (r.path() == path) out.push_back(r);
    }
    return out;
  }

  // Lists whatever lies in TMPDIR, not just files with a backup's name. An empty result therefore
  // also shows that no other temporary file was left there.
  std::vector<fs::path> backups() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(tmp()))
      out.push_back(entry.path());
    return out;
  }

  FakeBackend fb;
  test::Sandbox box;
  // The key whose public half the backend serves. released_form() signs with it, so the current
  // release passes the check against that public key; the signing route does not use it.
  test::EcdsaKey m_key;
  // Incremented by the backend's handler, which may run on another thread than the test, hence
  // atomic.
  std::atomic<int> m_signatures{0};
};

// The backend answers 404, so there is no version to compare with and nothing to back up. The
// local manifest goes from version 7 to 8, and its local paths are replaced by the URLs of the
// replies.
TEST_F(Release, FirstRelease) {
  fb.on("GET", "/releases/latest_manifest", Reply{404, "none"});
  write_local(prepared(7));
  auto result = run();
  ASSERT_TRUE(result.status) << test::chain_text(result.status.error());
  EXPECT_EQ(result.out, "Read manifest at " + manifest_path().string() +
                            "\nUploaded rootfs\nUploaded asset app\nUploaded asset tree.zip\nUploaded asset raw.bin\n"
                            "Manifest uploaded successfully\nCompressed artifacts removed locally\n");

  // Read from disk after the run: the local file itself must have been rewritten with the new
  // version, identity, signature and URLs.
  auto m = read_local();
  EXPECT_EQ(m.version, 8u);
  EXPECT_EQ(m.id.size(), 26u);
  // No name was given to the release, so the fresh 26-character id serves as the name and the
  // earlier name "old" is gone.
  EXPECT_EQ(m.name, m.id);
  EXPECT_NE(m.ts, "1.0");
  EXPECT_EQ(m.signature, "sig-1");
  EXPECT_EQ(m.rootfs->download_location, "https://cdn.example/rootfs.img.corvanezstd");
  EXPECT_EQ(m.files[0].download_location, "https://cdn.example/app.corvanezstd");
  EXPECT_EQ(m.files[1].download_location, "https://cdn.example/tree.zip");
  EXPECT_EQ(m.files[2].download_location, "https://cdn.example/raw.bin");
  // The release replaces the location of a payload but leaves the recorded hash alone, since the
  // bytes are the same.
  EXPECT_EQ(m.files[2].hash, hash_of("B"));

  // Generated payloads are gone, the user's own asset stays.
  EXPECT_FALSE(fs::exists(box.work() / "rootfs.img.corvanezstd"));
  EXPECT_FALSE(fs::exists(box.work() / "tree/app.corvanezstd"));
  EXPECT_FALSE(fs::exists(box.work() / "tree.zip"));
  EXPECT_TRUE(fs::exists(box.work() / "tree/raw.bin"));
  // Without a current release there is nothing to keep, so no backup file may appear.
  EXPECT_TRUE(backups().empty());

  auto all = fb.requests();
  std::vector<std::string> order;
  for (const auto& r : all)
    order.push_back(r.method + " " + r.target);
  // The signature is asked for only after the four uploads, because the signed manifest contains
  // the URLs that the uploads return. The manifest goes last, so a published release never names a
  // payload the backend does not have yet. The uploads are sent with the same target, so this
  // comparison holds in whatever order they arrive.
  EXPECT_EQ(order, (std::vector<std::string>{"GET /releases/latest_manifest?tags=stable", "POST /ota_files?tags=stable",
                                             "POST /ota_files?tags=stable", "POST /ota_files?tags=stable",
                                             "POST /ota_files?tags=stable", "POST /tokens/ota_sign",
                                             "POST /releases?tags=stable"}));
  // Requests 1 to 4 are the uploads. They may arrive in any order, so the rootfs is recognised by
  // its filename and not by its position.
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
  // The uploaded manifest must equal the local file byte for byte, not just hold the same values.
  EXPECT_EQ(uploaded[0].content, box.read(manifest_path()));
}

// Local and current release are both at version 7. The new release becomes 8 and the kept copy of
// the current one becomes 9, two above its old version and one above the new release.
TEST_F(Release, SecondReleaseKeepsSignedBackup) {
  auto released = prepared(7);
  released.id = "01REMOTE0000000000000000000";
  released.name = "previous";
  // The id and the name are set before this step because the signature covers them; a change
  // afterwards would make the check against the backend's key fail.
  released = released_form(released);
  fb.on("GET", "/releases/latest_manifest", Reply{200, manifest::manifest_to_compact_json(released).value()});
  write_local(prepared(7));
  // The positional field of the options is the release's name, so the result is called "v2" and
  // not after its id.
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
  // Exactly one backup is written, and it stays in TMPDIR after a successful release.
  ASSERT_EQ(files.size(), 1u);
  const std::string backup_name = files[0].filename().string();
  EXPECT_TRUE(backup_name.starts_with("current-manifest-")) << backup_name;
  EXPECT_TRUE(backup_name.ends_with(".json")) << backup_name;
  auto backup = manifest::manifest_from_json(box.read(files[0])).value();
  // Only the version and the signature differ from what the backend served: id, name and timestamp
  // have to be those of the earlier release.
  EXPECT_EQ(backup.version, 9u);
  EXPECT_EQ(backup.signature, "sig-1");
  EXPECT_EQ(backup.id, released.id);
  EXPECT_EQ(backup.name, "previous");
  EXPECT_EQ(backup.ts, released.ts);

  auto releases = requests_to("/releases");
  ASSERT_EQ(releases.size(), 1u);
  auto parts = parts_of(releases[0]);
  // Both manifests travel in a single request, the backup ahead of the release. Two requests could
  // leave the backend with only one of them.
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].name, "backup_manifest");
  EXPECT_EQ(parts[0].filename, backup_name);
  EXPECT_EQ(parts[0].content, box.read(files[0]));
  EXPECT_EQ(parts[1].name, "release_manifest");
  EXPECT_EQ(parts[1].content, box.read(manifest_path()));
}

// A signer of the method given whose ready form counts how many of it are alive: while one is, its key is held.
class CountedSigner final : public signing::Signer {
public:
  // Owns the signer it wraps but only refers to the counter, which has to outlive this object and
  // the ready signers made from it.
  CountedSigner(std::unique_ptr<signing::Signer> signer, std::atomic<int>& alive)
      : m_signer(std::move(signer)), m_alive(alive) {}
  // Signing through this method is not counted. A release that signed here, without going through
  // ready(), would show a count of 0 at the signing requests and fail the test below.
  Result<std::string> sign(const manifest::ManifestInfo& m) const override { return m_signer->sign(m); }
  Result<std::string> public_key() const override { return m_signer->public_key(); }
  Result<std::string> existing_public_key() const override { return m_signer->existing_public_key(); }
  Result<std::unique_ptr<signing::ReadySigner>> ready(signing::PromptPolicy policy) const override {
    // The wrapped signer is made ready first, and only what comes out of that is counted; an
    // attempt that yields no ready signer leaves the counter as it was.
    CVK_TRY_ASSIGN(std::unique_ptr<signing::ReadySigner> ready, m_signer->ready(policy));
    return std::unique_ptr<signing::ReadySigner>(std::make_unique<Counted>(std::move(ready), m_alive));
  }

private:
  class Counted final : public signing::ReadySigner {
  public:
    Counted(std::unique_ptr<signing::ReadySigner> ready, std::atomic<int>& alive)
        : m_ready(std::move(ready)), m_alive(alive) {
      // Counting by construction and destruction ties the number to the lifetime of the object, so
      // the release needs no extra call to report when it lets go of the signer.
      ++m_alive;
    }
    // Lowers the count just before the wrapped signer is destroyed along with the members. The
    // object cannot be copied, as it owns a unique_ptr, so one construction is matched by one
    // destruction.
    ~Counted() override { --m_alive; }
    Result<std::string> sign(const manifest::ManifestInfo& m) const override { return m_ready->sign(m); }
    Result<std::string> public_key() const override { return m_ready->public_key(); }

  private:
    std::unique_ptr<signing::ReadySigner> m_ready;
    std::atomic<int>& m_alive;
  };
  std::unique_ptr<signing::Signer> m_signer;
  std::atomic<int>& m_alive;
};

// The decrypted key was held until the command ended, through the manifest upload (which may take long): it is
// dropped, and wiped, once the backup and the manifest are signed.
TEST_F(Release, TheKeyIsDroppedOnceTheLastManifestIsSigned) {
  auto released = prepared(7);
  released.id = "01REMOTE0000000000000000000";
  released = released_form(released);
  fb.on("GET", "/releases/latest_manifest", Reply{200, manifest::manifest_to_compact_json(released).value()});
  write_local(prepared(7));
  std::atomic<int> alive{0};
  std::vector<int> alive_at_sign;
  // Stays empty unless the upload handler runs. Comparing it with 0 at the end therefore also
  // proves that the manifest upload took place.
  std::optional<int> alive_at_upload;
  // Replaces the numbering handler of the fixture: here the number of live ready signers at the
  // moment of each signature matters, not the order of the signatures.
  fb.on("POST", "/tokens/ota_sign", [&](const RecordedRequest&) {
    alive_at_sign.push_back(alive.load());
    return Reply{200, R"({"signature":"sig"})"};
  });
  // The backend sees this request while the release is still running, so the count is taken during
  // the upload and not after the command has returned.
  fb.on("POST", "/releases", [&](const RecordedRequest&) {
    alive_at_upload = alive.load();
    return Reply{200, "stored"};
  });
  // Takes the backend's address from the environment that SetUp prepared; the token and tag are
  // those of configure().
  const backend::Session session = backend::Session::from_environment("tok", {"stable"});
  signing::SigningSettings settings;
  settings.signing_method = "remote";
  settings.token = "tok";
  settings.session = session;
  // The remote signer is wrapped here, which is why the test calls publish_release directly: it
  // accepts a signer, while commands::release is given only options.
  const CountedSigner signer(signing::make_signer(settings, test::stdout_lines()), alive);
  const commands::ReleaseRun run{.manifest_path = manifest_path(), .session = session};
  ::testing::internal::CaptureStdout();
  auto published = commands::publish_release(run, signer, test::stdout_lines());
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(published) << test::chain_text(published.error());
  // Two entries of 1 mean that there were two signatures and that one ready signer served both. A
  // second one made for the manifest while the first was alive would show as 2.
  EXPECT_EQ(alive_at_sign, (std::vector<int>{1, 1})); // the backup, then the manifest
  EXPECT_EQ(alive_at_upload, 0);
}

// The current release is correctly signed, so the difference between version 4 there and 3 here is
// the only reason to refuse it. The refusal has to come before an upload and before a backup is
// written.
TEST_F(Release, VersionMismatchStopsBeforeAnyUpload) {
  auto released = released_form(prepared(4));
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

// Each case breaks one thing at or before the payload uploads. The local manifest and the payloads
// looked at have to be as before, with nothing signed or published, so that the same release can
// be started again.
TEST_F(Release, FailuresLeaveManifestAndPayloads) {
  struct Case {
    std::string name;
    // Gets both the server and the manifest, as a case may change a reply, an entry or neither of
    // the fixture's defaults; it runs before the manifest is written.
    std::function<void(FakeBackend&, manifest::ManifestInfo&)> setup;
    std::string message; // a leading "/" stands for the backend's URL
  };
  const Case cases[] = {
      {"missing payload",
       [](FakeBackend&, manifest::ManifestInfo& m) { m.files.set_download_location(1, "/nonexistent/x"); },
       "inconsistency - release was not `prepared` beforehand"},
      {"released URL", [](FakeBackend&, manifest::ManifestInfo& m) { m.rootfs->download_location = "https://cdn/x"; },
       "inconsistency - release was not `prepared` beforehand"},
      {"upload 201",
       [](FakeBackend& f, manifest::ManifestInfo&) {
         // Status 201 is a failure although the body carries a usable URL: the upload counts as
         // done only with status 200.
         f.on("POST", "/ota_files", Reply{201, R"({"url":"https://cdn.example/p"})"});
       },
       "failed to submit data to corvane backend. Check internet connection"},
      {"upload 500",
       [](FakeBackend& f, manifest::ManifestInfo&) {
         f.on("POST", "/ota_files", Reply{500, "boom"});
       },
       "/ota_files?tags=stable: status code 500"},
      {"reply without url",
       [](FakeBackend& f, manifest::ManifestInfo&) {
         // A well-formed JSON reply with status 200 is still refused when the one field that the
         // manifest needs is absent.
         f.on("POST", "/ota_files", Reply{200, R"({"href":"u"})"});
       },
       "missing field `url`"},
      // The reply's URL goes into the manifest that devices follow: it must be one a released manifest may name.
      {"reply naming a local file",
       [](FakeBackend& f, manifest::ManifestInfo&) {
         f.on("POST", "/ota_files", Reply{200, R"({"url":"file:///etc/passwd"})"});
       },
       "the backend names \"file:///etc/passwd\" as the payload's download URL, which is not an absolute http:// or "
       "https:// URL"},
      {"reply URL with an escape sequence",
       [](FakeBackend& f, manifest::ManifestInfo&) {
         f.on("POST", "/ota_files", Reply{200, R"({"url":"https://cdn.example/p\u001b[2J"})"});
       },
       "the backend names \"https://cdn.example/p\\u{1b}[2J\" as the payload's download URL, which holds a control "
       "character"},
      {"dropped upload",
       [](FakeBackend& f, manifest::ManifestInfo&) { f.on("POST", "/ota_files", Reply{.drop_before_body = true}); },
       "/ota_files?tags=stable: Network Error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A server for each case starts with no recorded requests and no leftover handlers. The
    // fixture's own server takes no part, since CORVANE_BACKEND now names this one.
    FakeBackend server;
    ::setenv("CORVANE_BACKEND", server.url().c_str(), 1);
    server.on("GET", "/releases/latest_manifest", Reply{404, ""});
    server.on("POST", "/ota_files", Reply{200, R"({"url":"https://cdn.example/p"})"});
    server.on("POST", "/tokens/ota_sign", Reply{200, R"({"signature":"s"})"});
    server.on("POST", "/releases", Reply{200, ""});
    auto m = prepared(2);
    // Comes after the default replies, so that a handler set by the case wins, and before
    // write_local, so that a changed entry reaches the disk.
    c.setup(server, m);
    write_local(m);
    const std::string before = box.read(manifest_path());
    auto result = run();
    ASSERT_FALSE(result.status);
    // The server's URL is known only once it runs, so the table leaves it out and it is put in
    // front here. For example "/ota_files?tags=stable: status code 500" becomes the full address
    // followed by the same text.
    const std::string expected = c.message.starts_with("/") ? server.url() + c.message : c.message;
    // Looks through the whole chain of errors, because the telling text may stand in a cause and
    // not in the outermost message.
    EXPECT_NE(test::chain_text(result.status.error()).find(expected), std::string::npos)
        << test::chain_text(result.status.error());
    EXPECT_EQ(box.read(manifest_path()), before);
    EXPECT_TRUE(fs::exists(box.work() / "rootfs.img.corvanezstd"));
    EXPECT_TRUE(fs::exists(box.work() / "tree.zip"));
    // Nothing signed, nothing published.
    for (const auto& r : server.requests()) {
      EXPECT_NE(r.path(), "/releases");
      EXPECT_NE(r.path(), "/tokens/ota_sign");
    }
  }
}

// The last request fails after all payloads were uploaded and the manifest was signed. The local
// side must still look prepared, so that a second run can repeat the whole release.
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
  // The attempt already carried version 3, while the local file still says 2. This shows that the
  // new manifest was complete before it was sent.
  EXPECT_EQ(manifest::manifest_from_json(attempt[0].content).value().version, 3u);
  EXPECT_EQ(box.read(manifest_path()), before);
  // The four entries are manifest.json, rootfs.img.corvanezstd, tree.zip and the directory tree.
  // The iterator does not descend, so a temporary manifest left beside the real one would make
  // five.
  EXPECT_EQ(std::distance(fs::directory_iterator(box.work()), fs::directory_iterator()), 4) << "no temporary file left";
  EXPECT_TRUE(fs::exists(box.work() / "rootfs.img.corvanezstd"));
  EXPECT_TRUE(fs::exists(box.work() / "tree/app.corvanezstd"));
  EXPECT_EQ(result.out.find("Manifest uploaded successfully"), std::string::npos);

  // The same release runs again once the backend is back.
  fb.on("POST", "/releases", Reply{200, "stored"});
  // Works because the first run left the local paths in the manifest and the payload files on
  // disk.
  auto again = run();
  ASSERT_TRUE(again.status) << test::chain_text(again.status.error());
  // Version 3 again and not 4: the failed attempt did not use up a version, since the local
  // manifest stayed at 2.
  EXPECT_EQ(read_local().version, 3u);
  EXPECT_EQ(parts_of(requests_to("/releases").back()).at(0).content, box.read(manifest_path()));
}

// The payload files are compared with the recorded hashes before the first upload. Whatever the
// case changes, the file or the manifest, the backend may see nothing but GET requests.
TEST_F(Release, PayloadsAreCheckedBeforeAnythingIsSent) {
  struct Case {
    std::string name;
    // May change the manifest, a payload file or both. The manifest is written again afterwards,
    // so changes to the entries take effect.
    std::function<void(manifest::ManifestInfo&)> tamper;
    std::string message; // how the error begins
  };
  // Shared by the cases that leave the entry's path alone and make its content and its recorded
  // hash disagree.
  const std::string app_changed =
      "the payload \"" + (box.work() / "tree/app.corvanezstd").string() + "\" no longer matches the manifest";
  const Case cases[] = {
      {"payload changed after prepare",
       [this](manifest::ManifestInfo&) { box.write("tree/app.corvanezstd", "changed"); }, app_changed},
      // The recorded hash is compared whole and exactly, as a device compares it.
      {"hash in upper case",
       [](manifest::ManifestInfo& m) { test::change_file(m, 0, [](auto& f) { f.hash = ascii_upper(f.hash); }); },
       app_changed},
      {"empty hash", [](manifest::ManifestInfo& m) { test::change_file(m, 0, [](auto& f) { f.hash.clear(); }); },
       app_changed},
      {"the hash's first 16 digits",
       [](manifest::ManifestInfo& m) { test::change_file(m, 0, [](auto& f) { f.hash.resize(16); }); }, app_changed},
      {"prepare killed before the manifest was written",
       [this](manifest::ManifestInfo&) { box.write("tree.zip", "a newer archive"); },
       "the payload \"" + (box.work() / "tree.zip").string() + "\" no longer matches the manifest"},
      {"a released manifest names a local file outside the tree",
       [this](manifest::ManifestInfo& m) {
         // The path leads from the work directory to a sibling of it inside the sandbox. The entry
         // keeps the hash of the archive it used to name, so the content "secret" cannot match and
         // the file is not sent.
         m.files.set_download_location(1, box.write("../elsewhere/secret.corvanezstd", "secret").string());
       },
       "the payload \"" + (box.work() / "../elsewhere/secret.corvanezstd").string() + "\" no longer matches"},
      {"a directory", [this](manifest::ManifestInfo& m) { m.files.set_download_location(2, box.work().string()); },
       "inconsistency - release was not `prepared` beforehand"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The requests are counted per case. The payload files need no reset of their own, as
    // prepared() writes them again.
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
    // The expected text begins with the 13 characters of `the payload "`, so the path runs from
    // index 13 up to the next quote. It is cut out of there to hash the file the message names.
    // The directory case has another message and nothing to hash, so it is left out.
    if (c.message.starts_with("the payload")) {
      EXPECT_TRUE(result.status.error().message().ends_with("run `prepare` again")) << result.status.error().message();
      // What the file on disk hashes to is not shown: a manifest may name any file of this machine.
      const auto on_disk = assets::sha256_file_hex(c.message.substr(13, c.message.find('"', 13) - 13));
      // A missing hash would make the next line dereference an empty result, so the test stops
      // here instead.
      ASSERT_TRUE(on_disk);
      EXPECT_EQ(result.status.error().message().find(*on_disk), std::string::npos) << result.status.error().message();
    }
    for (const auto& r : fb.requests())
      EXPECT_EQ(r.method, "GET") << r.target;
    EXPECT_EQ(box.read(manifest_path()), before);
    EXPECT_TRUE(fs::exists(box.work() / "tree.zip"));
    // The second half makes the check pass for cases that have nothing to do with the outside
    // file. For the one that does, the file must still be there: a refused release deletes
    // nothing.
    EXPECT_TRUE(fs::exists(box.root() / "elsewhere/secret.corvanezstd") || c.name.find("outside") == std::string::npos);
  }
}

// A version is never raised past the largest one (4294967295): it would wrap to 0, which every device takes
// for an old release. Refused before anything is sent; the largest version itself is reached.
TEST_F(Release, VersionsThatCannotBeRaised) {
  // The new release is the local version plus 1, the backup the current version plus 2. From
  // 4294967294 the release still fits at 4294967295, but its backup would need 4294967296 and is
  // refused; from 4294967293 the backup lands exactly on the largest version and is accepted.
  constexpr std::uint32_t k_max = 4294967295u;
  struct Case {
    std::string name;
    std::uint32_t local;
    std::optional<std::uint32_t> current; // the backend's release; none: 404
    bool no_backup;
    std::string message; // empty: the plan holds
  };
  const Case cases[] = {
      {"the largest version, first release", k_max, std::nullopt, false,
       "manifest version 4294967295 cannot be raised any further"},
      {"its backup would pass the largest", k_max - 1, k_max - 1, false,
       "manifest version 4294967294 cannot be raised any further"},
      {"the largest version is reached", k_max - 1, std::nullopt, false, ""},
      {"without a backup", k_max - 1, k_max - 1, true, ""},
      {"a backup at the largest version", k_max - 2, k_max - 2, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fb.clear_requests();
    // The current release is signed for its own version, so a refusal can come only from the
    // arithmetic and not from the signature check.
    if (c.current) {
      fb.on("GET", "/releases/latest_manifest",
            Reply{200, manifest::manifest_to_compact_json(released_form(prepared(*c.current))).value()});
    } else {
      fb.on("GET", "/releases/latest_manifest", Reply{404, ""});
    }
    write_local(prepared(c.local));
    // The dry run is tried first in every case. Accepted cases end with it, so no release is made
    // for them.
    auto result = run(arguments::ReleaseCmds{.dry_run = true, .no_backup = c.no_backup});
    if (c.message.empty()) {
      ASSERT_TRUE(result.status) << test::chain_text(result.status.error());
      // The addition cannot wrap here: the accepted cases start at 4294967294 or below.
      EXPECT_NE(result.out.find("Version: " + std::to_string(c.local) + " -> " + std::to_string(c.local + 1)),
                std::string::npos)
          << result.out;
      continue;
    }
    ASSERT_FALSE(result.status);
    EXPECT_EQ(result.status.error().message(), c.message);
    // The release itself stops at the same point.
    auto released = run();
    ASSERT_FALSE(released.status);
    EXPECT_EQ(released.status.error().message(), c.message);
    for (const auto& r : fb.requests())
      EXPECT_EQ(r.method, "GET") << r.target;
    // Neither the dry run nor the refused release may have raised the version on disk.
    EXPECT_EQ(read_local().version, c.local);
  }
}

// Status 404 means that there is no release yet. Other failures must stop the command: taking them
// for a missing release would skip the version check and the backup.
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
    // The outer message is the same in each case; what went wrong stands in the cause.
    EXPECT_EQ(result.status.error().message(), "cant fetch current manifest");
    // Has to be an ASSERT, because the cause is dereferenced right below.
    ASSERT_NE(result.status.error().cause(), nullptr);
    const std::string expected = c.message.starts_with("/") ? server.url() + c.message : c.message;
    EXPECT_TRUE(result.status.error().cause()->message().starts_with(expected))
        << test::chain_text(result.status.error());
    for (const auto& r : server.requests())
      EXPECT_EQ(r.method, "GET") << r.target;
    EXPECT_EQ(box.read(manifest_path()), before);
  }
}

// A manifest without rootfs and files is a valid release. No upload is made, and the version still
// rises from the default 1 to 2. The line about removed artifacts is printed even though there was
// none to remove.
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

// In the first run both the token and the manifest are missing, and the token is what gets
// reported, so it is checked first. The second run has the token and reaches the missing manifest.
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
  // 8 MiB, so that the client is still sending when the backend closes the connection; a tiny body
  // could be handed over completely before the drop is noticed.
  const auto big = box.write("big.bin.corvanezstd", std::string(8 << 20, 'x'));
  // The location is relative to the work directory. The error message below quotes it as the
  // manifest records it.
  m.files.push_back(
      {"big.bin", "/opt/big.bin", "big.bin.corvanezstd", assets::sha256_file_hex(big).value(), {}, {}, {}});
  box.write("manifest.json", manifest::manifest_to_pretty_json(m).value());
  fs::create_directories(box.root() / "tmp");
  test::RunOptions options;
  options.env = {{"CORVANE_BACKEND", fb.url()}, {"TMPDIR", (box.root() / "tmp").string()}};
  // No tags are given, which is why the expected URL ends in "/ota_files" with no query behind it.
  auto result = test::run_cvk(box, {"--token", "tok", "--signing-method", "remote", "release"}, options);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_TRUE(result.err.starts_with("Error: cannot upload the payload \"big.bin.corvanezstd\"\n\nCaused by:\n    " +
                                     fb.url() + "/ota_files: Network Error: "))
      << result.err;
  EXPECT_EQ(result.out, "Read manifest at ./manifest.json\n");
  // The manifest must be the exact text written before the run: still the local path, still the
  // old version.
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
  // Set explicitly after the file is written, so the result does not depend on the umask under
  // which the tests run.
  fs::permissions(box.work() / "manifest.json", fs::perms(0640));
  fs::create_directories(box.root() / "tmp");
  test::RunOptions options;
  options.env = {{"CORVANE_BACKEND", fb.url()}, {"TMPDIR", (box.root() / "tmp").string()}};
  // The two commands share the sandbox and depend on their order: release needs the payload that
  // prepare made. The mode is checked after each one, since both rewrite the manifest.
  for (std::vector<std::string> command : {std::vector<std::string>{"prepare", "-t", "fw.bin"}, {"release"}}) {
    std::vector<std::string> args{"--token", "tok", "--signing-method", "remote"};
    args.insert(args.end(), command.begin(), command.end());
    auto result = test::run_cvk(box, args, options);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(fs::status(box.work() / "manifest.json").permissions(), fs::perms(0640)) << command[0];
  }
  // Shows that the release really rewrote the file. The permissions would also be right if the
  // manifest had not been touched, but then the version would still be 1.
  EXPECT_EQ(manifest::manifest_from_json(box.read("manifest.json")).value().version, 2u);
}

TEST_F(Release, PayloadsGoUpAtOnceAndAreReportedInManifestOrder) {
  // Later payloads are answered sooner: the lines and the URLs still follow the manifest.
  fb.on("GET", "/releases/latest_manifest", Reply{404, ""});
  // The first payload is answered after 15 * 12 = 180 ms and the last, f11, after 15 ms, so
  // uploads running side by side tend to finish in the reverse order. The URL carries the
  // payload's index, which lets the test see whether a reply was credited to the wrong entry.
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
  // Entry i must have the URL with number i: replies are matched to their payloads, not to the
  // order in which they came in.
  auto m = read_local();
  for (std::size_t i = 0; i < m.files.size(); ++i)
    EXPECT_EQ(m.files[i].download_location, "https://cdn.example/" + std::to_string(i));
}

TEST_F(Release, FailedUploadOfTheTenthOfFortyUploadsNoManifestAndKeepsEveryFile) {
  // Through a link with a round trip of 50 ms, each upload taking a while at the backend; the tenth is refused at
  // once. The nine before it are reported, the manifest is not uploaded, and the manifest and every payload file
  // stay as they were.
  test::LatencyProxy link(fb.port(), 25ms);
  ::setenv("CORVANE_BACKEND", link.url().c_str(), 1);
  fb.on("GET", "/releases/latest_manifest", Reply{404, ""});
  // Index 9 is the tenth payload. Its refusal is answered without the delay, so it can arrive
  // while uploads of earlier payloads are still open.
  fb.on("POST", "/ota_files", [](const RecordedRequest& r) {
    const std::size_t i = index_of(r);
    if (i == 9) return Reply{500, "broken"};
    std::this_thread::sleep_for(50ms);
    return Reply{200, R"({"url":"https://cdn.example/)" + std::to_string(i) + R"("})"};
  });
  write_local(many(40));
  // Taken after the manifest and the payloads were written and before the run, so the comparison
  // at the end covers the content of the whole work directory.
  const auto files = test::snapshot(box, box.work());
  auto result = run();
  ASSERT_FALSE(result.status);
  // The last link of the chain is the root cause. It names the proxy's URL, because that is the
  // address the command was given.
  EXPECT_EQ(test::chain(result.status.error()).back(), link.url() + "/ota_files?tags=stable: status code 500");
  std::string expected = "Read manifest at " + manifest_path().string() + "\n";
  // Only f0 to f8 are reported. Payloads behind the tenth may have been uploaded as well, but the
  // lines follow the manifest and stop at the first one that failed.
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
  // exchange returns the old value, so only the first upload rewrites the file. With one transfer
  // at a time that is the rootfs, and the app payload, next in the manifest, has not been read for
  // its upload yet.
  fb.on("POST", "/ota_files", [&](const RecordedRequest& r) {
    if (!changed.exchange(true)) box.write(rewritten, "A rewritten by a second prepare");
    std::this_thread::sleep_for(100ms);
    return Reply{200, R"({"url":"https://cdn.example/)" + parts_of(r).at(0).filename + R"("})"};
  });
  // One transfer makes the order certain. With several, the app payload could already have been
  // sent before the handler changes the file.
  auto result = run(arguments::ReleaseCmds{.transfers = 1});
  ASSERT_FALSE(result.status);
  EXPECT_EQ(test::chain(result.status.error()).back(),
            "the payload \"" + rewritten.string() + "\" no longer matches the manifest, which records the SHA-256 \"" +
                hash_of("A") + "\": the bytes sent for it have another; run `prepare` again");
  EXPECT_TRUE(requests_to("/releases").empty());
  EXPECT_EQ(box.read(manifest_path()), before);
  for (const auto& r : requests_to("/ota_files")) {
    // A finished multipart body ends with its closing boundary and "--". A request that carries
    // the rewritten bytes must lack that end: the mismatch is known only once the last byte has
    // been hashed, and the request is then broken off instead of completed. If the backend
    // recorded no such request, there is nothing to check.
    if (r.body.find("rewritten") != std::string::npos) {
      EXPECT_FALSE(r.body.ends_with("--")) << "a whole body";
    }
  }
}

// The two kinds of request are treated differently. A payload upload that is answered with 503 is
// sent again after a wait, while the manifest upload is sent once, because a failed reply does not
// show whether the release was published.
TEST(ReleaseBinary, RetriesAreToldOneLineEachAndTheManifestUploadIsNeverRetried) {
  test::Sandbox box;
  FakeBackend fb;
  fb.on("GET", "/releases/latest_manifest", Reply{404, ""});
  fb.on("POST", "/tokens/ota_sign", Reply{200, R"({"signature":"s"})"});
  // The payload upload is answered 503 twice (the second time with "Retry-After: 0", which cannot shorten the
  // back-off of 2 s), then 200.
  std::atomic<int> uploads{0};
  // Counts the uploads over both runs of the binary. The first run uses up attempts 1 to 3, so the
  // upload of the second run is answered 200 at once and the run gets as far as the manifest.
  fb.on("POST", "/ota_files", [&](const RecordedRequest&) {
    const int attempt = ++uploads;
    if (attempt == 1) return Reply{503, "busy"};
    if (attempt == 2) return Reply{503, "busy", {{"Retry-After", "0"}}};
    return Reply{200, R"({"url":"https://cdn.example/app"})"};
  });
  std::atomic<int> releases{0};
  // The first manifest upload is accepted and later ones get 503, with a Retry-After that would
  // invite an immediate repeat.
  fb.on("POST", "/releases", [&](const RecordedRequest&) {
    return ++releases == 1 ? Reply{200, "stored"} : Reply{503, "busy", {{"Retry-After", "0"}}};
  });
  // Puts back the state that prepare would leave, since a successful release deletes the payload
  // and rewrites the manifest with URLs. The version is 1 before the first release and 2 before
  // the second, the number that the first release left.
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
  // Two retries mean up to three attempts, the "of 3" in the expected lines.
  args.insert(args.end(), {"--retries", "2"});
  auto retried = test::run_cvk(box, args, options);
  ASSERT_EQ(retried.exit_code, 0) << retried.err;
  const std::string upload = "Retrying POST " + fb.url() + "/ota_files for \"app.bin.corvanezstd\" in ";
  // The waits are 1 s and then 2 s, so this run takes at least three seconds. The retry lines go
  // to standard error and leave standard output as it is without retries.
  EXPECT_EQ(retried.err,
            upload + "1 s (attempt 2 of 3): status code 503\n" + upload + "2 s (attempt 3 of 3): status code 503\n");
  EXPECT_EQ(retried.out, "Read manifest at ./manifest.json\nUploaded asset app.bin\nManifest uploaded successfully\n"
                         "Compressed artifacts removed locally\n");
  EXPECT_EQ(uploads.load(), 3);

  // The manifest upload may have been published when it fails: it is not sent again, whatever the retries.
  prepare();
  const std::string before = box.read("manifest.json");
  // The same setting by environment variable, to show that neither way of asking for retries
  // applies to the manifest upload.
  options.env["CORVANE_RETRIES"] = "2";
  auto refused = test::run_cvk(box, release, options);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "Error: " + fb.url() + "/releases: status code 503\n");
  // One request from the first run and one from the second; a retry of the manifest would make it
  // three.
  EXPECT_EQ(releases.load(), 2);
  EXPECT_EQ(box.read("manifest.json"), before);
}

// `release --dry-run` through the binary: every check of a release, and nothing changed anywhere.
class ReleaseDryRun : public test::PreparedRelease {};

// The fixture supplies a signed, prepared manifest at version 3. A dry run must go through the
// checks of a release while the sandbox stays byte for byte the same and the backend sees only GET
// requests.
TEST_F(ReleaseDryRun, ChangesNothingAnywhere) {
  sign_and_write(m_manifest);
  auto released = m_manifest; // as the backend holds it: with URLs
  test::relocate_payloads(released, [](const manifest::EntryView& e) {
    return e.kind == manifest::EntryKind::rootfs ? std::string("https://cdn.example/rootfs")
                                                 : "https://cdn.example/" + std::string(e.name);
  });
  fb.on("GET", "/releases/latest_manifest", Reply{200, manifest::manifest_to_compact_json(released).value()});
  // Covers the sandbox's root and not just the work directory, so a file left in the home or
  // temporary directory would be noticed too.
  const auto before = test::snapshot(box, box.root());
  test::RunResult r = cvk({"--token", "tok", "release", "--dry-run"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(test::snapshot(box, box.root()), before);
  for (const auto& request : fb.requests())
    EXPECT_EQ(request.method, "GET") << request.target;
  // With the current release at version 3, the new one becomes 4 and the backup 5.
  EXPECT_NE(r.out.find("Backup: the current release (version 3) would be kept as a backup with version 5"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Would upload rootfs: " + m_manifest.rootfs->download_location + " ("), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Would upload asset tree: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("sha256 " + std::string(m_manifest.files[0].hash) + ")"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Version: 3 -> 4"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Would remove afterwards: " + (box.work() / "tree.zip").string()), std::string::npos) << r.out;
  // The key's password is needed only for signing, so a dry run has no reason to ask for it.
  EXPECT_EQ(r.out.find("Password"), std::string::npos) << "no signature, no prompt";

  // It stops with the error the release would stop with.
  fs::remove(m_manifest.files[0].download_location);
  test::RunResult missing = cvk({"--token", "tok", "release", "--dry-run"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "Error: inconsistency - release was not `prepared` beforehand\n\nCaused by:\n    \"" +
                             std::string(m_manifest.files[0].download_location) +
                             "\": No such file or directory (os error 2)\n");
  // The payload removed above is still missing, yet the version is what gets reported: the version
  // check comes before the look at the payload files.
  auto newer = released;
  newer.version = 9;
  fb.on("GET", "/releases/latest_manifest", Reply{200, manifest::manifest_to_compact_json(newer).value()});
  test::RunResult mismatch = cvk({"--token", "tok", "release", "--dry-run"});
  EXPECT_EQ(mismatch.exit_code, 1);
  // The doubled word is intended. The binary puts "Error: " in front, and the message itself
  // begins with "error: ".
  EXPECT_TRUE(mismatch.err.starts_with("Error: error: remote manifest version '9' is different than local '3'"))
      << mismatch.err;
  for (const auto& request : fb.requests())
    EXPECT_EQ(request.method, "GET") << request.target;
}

} // namespace
} // namespace cvk::backend

// Release trust through the binary against the fake backend: the current release is signed again as a backup
// only when the signing key signed it, the signer is ready before the first upload, a manifest from the
// backend names only download URLs, and only the payloads prepare generated are deleted.
namespace cvk::test {
namespace {

namespace fs = std::filesystem;

// Shared by released() and the expected error texts, which quote the id of the current release.
constexpr const char* k_current_id = "01CURRENT00000000000000000";

// The fake backend holds a P-256 key for the remote method: it serves its public half and signs with it.
class ReleaseTrust : public ::testing::Test {
protected:
  // By default there is no current release. A test that needs one calls serve_current(), which
  // replaces the 404 reply.
  void SetUp() override {
    fs::create_directories(tmp());
    fb.on("GET", "/tokens/ota_signing_pubkey", Reply{200, backend_key.public_key_body()});
    // The request body is the text to be signed, so these signatures are real and can be verified
    // with the public key served above. The Release fixture only numbers its signatures.
    fb.on("POST", "/tokens/ota_sign", [this](const RecordedRequest& r) {
      return Reply{200, R"({"signature":")" + backend_key.sign(r.body) + "\"}"};
    });
    fb.on("POST", "/ota_files", [this](const RecordedRequest& r) {
      return Reply{200, R"({"url":"https://cdn.example/)" + multipart_parts(r).at(0).filename + "\"}"};
    });
    fb.on("POST", "/releases", Reply{200, "{}"});
    fb.on("GET", "/releases/latest_manifest", Reply{404, "none"});
  }

  RunResult cvk(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {}) {
    // emplace leaves a key alone that is already there, so a test can pass its own backend address
    // or TMPDIR and these two serve only as defaults.
    env.emplace("CORVANE_BACKEND", fb.url());
    env.emplace("TMPDIR", tmp().string());
    return run_cvk(box, args, RunOptions{.env = std::move(env)});
  }
  // The release commands with the token, and the remote method unless the arguments name another.
  RunResult remote(std::vector<std::string> args) {
    // Inserted in front because these are global options, which stand before the subcommand.
    args.insert(args.begin(), {"--token", "tok", "--signing-method", "remote"});
    return cvk(args);
  }

  fs::path tmp() const { return box.root() / "tmp"; }

  // A prepared local manifest at `version`: one compressed payload.
  manifest::ManifestInfo write_prepared(std::uint32_t version) {
    manifest::ManifestInfo m;
    m.id = "local";
    m.ts = "1.0";
    m.version = version;
    m.name = "local";
    const fs::path payload = box.write("fw.bin.corvanezstd", "compressed firmware");
    // The hash is taken from the file just written, so the payload passes the check until a test
    // changes one of the two.
    m.rootfs = manifest::RootfsEntry{"fw.bin", payload.string(), assets::sha256_file_hex(payload).value(), {}, {}};
    box.write("manifest.json", manifest::manifest_to_pretty_json(m).value());
    return m;
  }

  // The backend's current release at `version`, as released: URLs only.
  static manifest::ManifestInfo released(std::uint32_t version) {
    // Returned without a signature; the caller signs it, or deliberately does not. The hash of 64
    // letters "a" belongs to no real file, which does not matter as these payloads are never
    // downloaded here.
    manifest::ManifestInfo m;
    m.id = k_current_id;
    m.ts = "1700000000.5";
    m.version = version;
    m.name = "current";
    m.rootfs = manifest::RootfsEntry{"fw.bin", "https://cdn.example/fw", std::string(64, 'a'), {}, {}};
    return m;
  }
  void serve_current(const manifest::ManifestInfo& m) {
    fb.on("GET", "/releases/latest_manifest", Reply{200, manifest::manifest_to_compact_json(m).value()});
  }

  // Signed by a local minisign key (made with `keygen` when missing).
  std::string minisign(const manifest::ManifestInfo& m, const fs::path& key) {
    // The key is created on first use and reused afterwards, so several calls with the same path
    // give signatures of the same key.
    if (!fs::exists(key)) {
      EXPECT_EQ(cvk({"--password", k_password, "--secret-key", key.string(), "keygen"}).exit_code, 0);
    }
    // Signs in this process instead of through the binary, as the command line signs a manifest
    // only as part of a larger command.
    signing::SigningSettings settings;
    settings.secret_key = key;
    settings.password = k_password;
    return signing::sign_manifest(m, settings, test::stdout_lines()).value();
  }

  // Everything other than a GET, hence every request that could change something at the backend.
  // Empty means that nothing was uploaded, signed or published.
  std::vector<RecordedRequest> posts() const {
    std::vector<RecordedRequest> out;
    for (const auto& r : fb.requests()) {
      if (r.method != "GET") out.push_back(r);
    }
    return out;
  }
  std::vector<RecordedRequest> requests_to(const std::string& path) const {
    std::vector<RecordedRequest> out;
    for (const auto& r : fb.requests()) {
      if (r.path() == path) out.push_back(r);
    }
    return out;
  }

  Sandbox box;
  FakeBackend fb;
  EcdsaKey backend_key;
};

// The reproduction: a backend whose current release is forged gets no signature on it, whatever it forged.
TEST_F(ReleaseTrust, ForgedCurrentReleaseIsNeverSigned) {
  manifest::ManifestInfo forged = released(7);
  forged.name = "forged";
  forged.post_install = "/tmp/pwn.sh";
  forged.files.push_back({"evil", "/etc/cron.d/evil", "https://cdn.example/evil", std::string(64, 'e'), {}, {}, {}});
  // This text is no signature at all, the simplest of the three ways in which the check has to
  // fail.
  forged.signature = "not-a-signature";

  EcdsaKey other;
  manifest::ManifestInfo by_other = released(7);
  // A valid signature over exactly this manifest, but made with a key that is not the backend's.
  by_other.signature = other.sign(by_other);
  manifest::ManifestInfo changed = released(7);
  // The order is the point: signed by the right key first and changed afterwards, so the signature
  // no longer fits the content.
  changed.signature = backend_key.sign(changed);
  changed.post_install = "/tmp/pwn.sh";

  struct Case {
    std::string name;
    manifest::ManifestInfo current;
  };
  const Case cases[] = {
      {"forged, no signature", forged},
      {"signed by another key", by_other},
      {"changed after signing", changed},
  };
  // The message names the way out, `--no-backup`, which the last part of this test then takes.
  const std::string head = "Error: the backend's current release \"" + std::string(k_current_id) +
                           "\" (version 7) is not signed by this key, so it is not signed again as a backup; "
                           "`release --no-backup` releases without a backup\n\nCaused by:\n    ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fb.clear_requests();
    write_prepared(7);
    const std::string before = box.read("manifest.json");
    serve_current(c.current);
    // The dry run has to stop with the same error as the release; otherwise it would promise a
    // release that then fails.
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"release"}, std::vector<std::string>{"release", "--dry-run"}}) {
      RunResult r = remote(command);
      EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
      EXPECT_TRUE(r.err.starts_with(head)) << r.err;
      // The line about reading the manifest is the only output, so the check comes before the
      // backup is prepared and before the first upload.
      EXPECT_EQ(r.out, "Read manifest at ./manifest.json\n");
    }
    EXPECT_TRUE(posts().empty());
    EXPECT_EQ(box.read("manifest.json"), before);
    EXPECT_TRUE(fs::exists(box.work() / "fw.bin.corvanezstd"));
    EXPECT_TRUE(fs::is_empty(tmp())) << "no backup file";
  }

  // Without a backup the release goes on: the forged release is neither signed nor uploaded.
  fb.clear_requests();
  // The local manifest is still the prepared one at version 7, as the refused runs above left it
  // unchanged.
  serve_current(forged);
  RunResult r = remote({"release", "--no-backup"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Read manifest at ./manifest.json\nUploaded rootfs\nManifest uploaded successfully\n"
                   "Compressed artifacts removed locally\n");
  const auto local = manifest::manifest_from_json(box.read("manifest.json")).value();
  EXPECT_EQ(local.version, 8u);
  auto signed_texts = requests_to("/tokens/ota_sign");
  // One signature, and the next check ties its text to the new local manifest. Together they show
  // that the forged manifest was never sent to be signed.
  ASSERT_EQ(signed_texts.size(), 1u);
  EXPECT_EQ(signed_texts[0].body, signing::canonical_manifest_text(local).value());
  auto parts = multipart_parts(requests_to("/releases").at(0));
  // A single part: without a backup the request holds the release manifest alone.
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].name, "release_manifest");
  EXPECT_TRUE(fs::is_empty(tmp()));
}

// A current release that the key signed is kept as before, with no new line; the dry run says whose key it is.
TEST_F(ReleaseTrust, CurrentReleaseOfThisKeyIsKeptAsBackup) {
  manifest::ManifestInfo current = released(7);
  current.signature = backend_key.sign(current);
  serve_current(current);
  write_prepared(7);

  // The dry runs come first because the real release at the end raises the local version to 8,
  // after which it would no longer match the current release at 7.
  RunResult dry = remote({"release", "--dry-run"});
  ASSERT_EQ(dry.exit_code, 0) << dry.out << dry.err;
  EXPECT_NE(dry.out.find("Backup: the current release (version 7) would be kept as a backup with version 9\n"
                         "Backup signature: made by this key (ECDSA P-256 key "),
            std::string::npos)
      << dry.out;
  RunResult no_backup = remote({"release", "--dry-run", "--no-backup"});
  ASSERT_EQ(no_backup.exit_code, 0) << no_backup.out << no_backup.err;
  // The match runs on into the next line, "Changes ", which shows that no line about a backup
  // signature stands between them.
  EXPECT_NE(no_backup.out.find("Backup: none, --no-backup leaves the current release (version 7) as it is\nChanges "),
            std::string::npos)
      << no_backup.out;
  EXPECT_TRUE(posts().empty());

  RunResult r = remote({"release"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Read manifest at ./manifest.json\nPrepared backup release\nUploaded rootfs\n"
                   "Backup manifest uploaded successfully\nManifest uploaded successfully\n"
                   "Compressed artifacts removed locally\n");
  auto parts = multipart_parts(requests_to("/releases").at(0));
  ASSERT_EQ(parts.size(), 2u);
  auto backup = manifest::manifest_from_json(parts[0].content).value();
  // The current version 7 plus 2. The id stays that of the current release, as the backup is the
  // same release under a higher version.
  EXPECT_EQ(backup.version, 9u);
  EXPECT_EQ(backup.id, k_current_id);
}

// Where the checking key comes from: the local key (its password given, or in a dry run not asked), the public
// key given for the external method, the Zephyr key for `zephyr`.
TEST_F(ReleaseTrust, BackupIsCheckedWithTheKeyOfTheMethod) {
  // The place where the command looks for the local key when no --secret-key is given. The second
  // key lies elsewhere, so the command does not find it by itself.
  const fs::path local_key = box.home() / ".minisign/minisign.key";
  const fs::path other_local_key = box.root() / "other.key";
  EcdsaKey external_key;
  // The script prints a fixed text instead of a real signature. That is enough, because the
  // external command signs only the new manifests and the check of the current release uses the
  // public key.
  const fs::path signer = box.write("sign.sh", "#!/bin/sh\necho external-signature\n");
  // Without the execute permission the signer could not be started and the cases would fail for
  // the wrong reason.
  fs::permissions(signer, fs::perms::owner_all);
  const std::vector<std::string> local{"--token", "tok", "--password", k_password};
  const std::vector<std::string> external{"--token", "tok", "--external-sign", signer.string()};
  // Takes the first list by value, so the shared option lists stay unchanged for the next case.
  auto with = [](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };

  struct Case {
    std::string name;
    // A function instead of a finished signature, because the local keys are first created when it
    // is called.
    std::function<std::string(const manifest::ManifestInfo&)> sign_current;
    std::vector<std::string> args;
    std::string expected; // how standard error begins; empty for success
  };
  const std::string current = "Error: the backend's current release \"" + std::string(k_current_id) + "\" (version 7) ";
  // The order matters for the local keys: the first case creates the default key, which the second
  // case needs on the command's side while the current release is signed with the other one.
  const Case cases[] = {
      {"local key", [&](const auto& m) { return minisign(m, local_key); }, with(local, {"release"}), ""},
      {"another local key", [&](const auto& m) { return minisign(m, other_local_key); }, with(local, {"release"}),
       current + "is not signed by this key"},
      {"given public key", [&](const auto& m) { return external_key.sign(m); },
       with(external, {"--public-key", external_key.public_key(), "release"}), ""},
      {"another public key", [&](const auto& m) { return external_key.sign(m); },
       with(external, {"--public-key", backend_key.public_key(), "release"}), current + "is not signed by this key"},
      {"no public key", [&](const auto& m) { return external_key.sign(m); }, with(external, {"release"}),
       current + "cannot be checked before it is signed again as a backup: that needs the public key of the signing "
                 "key (for the external method, --public-key); `release --no-backup` releases without a backup\n\n"
                 "Caused by:\n    no public key defined\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fb.clear_requests();
    manifest::ManifestInfo m = released(7);
    m.signature = c.sign_current(m);
    serve_current(m);
    write_prepared(7);
    RunResult r = cvk(c.args);
    if (c.expected.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
      // Two parts mean that the check passed and the backup was published together with the
      // release.
      EXPECT_EQ(multipart_parts(requests_to("/releases").at(0)).size(), 2u);
    } else {
      EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
      EXPECT_TRUE(r.err.starts_with(c.expected)) << r.err;
      EXPECT_TRUE(posts().empty());
    }
  }

  // A dry run does not ask for the local key's password: it says when the backup is checked.
  manifest::ManifestInfo m = released(7);
  // Signed with a key other than the one the command would use, and the dry run still succeeds. It
  // has no password, so it cannot check the signature yet and says so.
  m.signature = minisign(m, other_local_key);
  serve_current(m);
  write_prepared(7);
  RunResult dry = cvk({"--token", "tok", "release", "--dry-run"});
  EXPECT_EQ(dry.exit_code, 0) << dry.out << dry.err;
  EXPECT_NE(dry.out.find("Backup signature: checked when the release runs, once the key's password is given\n"),
            std::string::npos)
      << dry.out;
}

TEST_F(ReleaseTrust, ZephyrChecksTheBackupWithTheZephyrKey) {
  EcdsaKey zephyr_key;
  // The zephyr command reads its key from this path below the home directory, so no signing method
  // is named on the command line.
  zephyr_key.write_pem(box.home() / ".corvane/signing.key");
  box.write("app.bin", "zephyr image");
  const std::string current = "Error: the backend's current release \"" + std::string(k_current_id) + "\" (version 7) ";
  struct Case {
    std::string name;
    // A reference, since the keys belong to the test and the fixture; both outlive the table.
    const EcdsaKey& signer;
    std::vector<std::string> extra;
    std::string expected; // how standard error begins; empty for success
  };
  // The backend's key serves here as just another key. It would pass for the remote method, but
  // zephyr checks with its own key.
  const Case cases[] = {
      {"the Zephyr key", zephyr_key, {}, ""},
      {"another key",
       backend_key,
       {},
       current + "is not signed by this key, so it is not signed again as a backup; "
                 "`zephyr --no-backup` releases without a backup\n"},
      {"another key, no backup", backend_key, {"--no-backup"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fb.clear_requests();
    manifest::ManifestInfo m = released(7);
    m.signature = c.signer.sign(m);
    serve_current(m);
    std::vector<std::string> args{"--token", "tok", "zephyr", "-t", "app.bin", "--clean"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    RunResult r = cvk(args);
    if (c.expected.empty()) {
      ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
      const std::size_t parts = multipart_parts(requests_to("/releases").at(0)).size();
      // With the backup the request has two parts, with --no-backup only the release manifest.
      EXPECT_EQ(parts, c.extra.empty() ? 2u : 1u);
    } else {
      EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
      EXPECT_TRUE(r.err.starts_with(c.expected)) << r.err;
      EXPECT_TRUE(posts().empty());
    }
  }
}

// What signing needs is there before the first upload; a dry run finds the same without asking.
TEST_F(ReleaseTrust, SignerIsReadyBeforeTheFirstUpload) {
  struct Case {
    std::string name;
    std::vector<std::string> global;
    std::string expected; // standard error
  };
  // Three ways in which signing can be impossible: no key file, a command that cannot be found,
  // and a method name in the wrong case, as names are compared exactly.
  const Case cases[] = {
      {"no local key",
       {},
       "Error: Cannot get minisign key from path specified\n\nCaused by:\n    \"" +
           (box.home() / ".minisign/minisign.key").string() + "\": No such file or directory (os error 2)\n"},
      {"external command not on PATH",
       {"--external-sign", "no-such-signer --flag"},
       "Error: executing external signing command\n\nCaused by:\n    cannot run \"no-such-signer\": No such file or "
       "directory (os error 2)\n"},
      {"unknown method", {"--signing-method", "Local"}, "Error: invalid signing method\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_prepared(3);
    // The empty text stands for the plain release. It must not be passed on, since an empty
    // argument would reach the command as one.
    for (const char* extra : {"", "--dry-run"}) {
      std::vector<std::string> args{"--token", "tok"};
      args.insert(args.end(), c.global.begin(), c.global.end());
      args.push_back("release");
      if (*extra != '\0') args.push_back(extra);
      RunResult r = cvk(args);
      EXPECT_EQ(r.exit_code, 1) << extra;
      EXPECT_EQ(r.err, c.expected) << extra;
      // Nothing is printed after the manifest was read, so the failure comes before the first line
      // about a backup or an upload.
      EXPECT_TRUE(r.out.ends_with("Read manifest at ./manifest.json\n")) << r.out;
    }
    // The requests are not cleared between the cases; the list has to stay empty over all of them.
    EXPECT_TRUE(posts().empty());
    EXPECT_TRUE(fs::exists(box.work() / "fw.bin.corvanezstd"));
  }
}

// A manifest from the backend that names a local file (here one whose hash the backend knows) is refused by
// every command that takes one, before anything is written, uploaded or deleted.
TEST_F(ReleaseTrust, ReleasedManifestsNameOnlyUrls) {
  // Lies beside the work directory, still inside the sandbox. Its true hash goes into the
  // manifest, so comparing hashes alone would not stop the file from being used.
  const fs::path known = box.write("../known.txt", "a file of this machine");
  manifest::ManifestInfo m = released(4);
  m.files.push_back({"evil", "/opt", known.string(), assets::sha256_file_hex(known).value(), {}, {}, "archive"});
  // The version equals that of the local manifest in the release case, so the version check cannot
  // be what refuses it.
  serve_current(m);
  const std::string refusal = "Error: the released manifest is refused: its entry \"evil\" names \"" + known.string() +
                              "\" as its download location, which is not an absolute http:// or https:// URL\n";
  box.write("app.bin", "image");
  fs::create_directories(box.home() / ".corvane");
  EcdsaKey().write_pem(box.home() / ".corvane/signing.key"); // zephyr checks its key before anything else
  // Gives init an answer for its enrollment token, so it cannot fail for want of that reply.
  fb.on("POST", "/device_enrollment_tokens", Reply{200, R"({"key":"enrollment"})"});
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool local_manifest; // a prepared manifest is there beforehand
  };
  const Case cases[] = {
      {"fetch-current", {"--token", "tok", "fetch-current"}, false},
      {"init", {"--token", "tok", "--signing-method", "external", "--public-key", "k", "init", "-p", "/data"}, false},
      {"zephyr", {"--token", "tok", "zephyr", "-t", "app.bin"}, false},
      {"release", {"--token", "tok", "--signing-method", "remote", "release"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fb.clear_requests();
    // Returns false without an error when there is no manifest, as in the first case. Removing it
    // makes sure that a file found afterwards was written by the command under test.
    fs::remove(box.work() / "manifest.json");
    std::string before;
    if (c.local_manifest) {
      write_prepared(4);
      before = box.read("manifest.json");
    }
    RunResult r = cvk(c.args);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_EQ(r.err, refusal);
    // Commands that would create a manifest must not have done so, and the release must have left
    // the one that was there.
    EXPECT_EQ(fs::exists(box.work() / "manifest.json"), c.local_manifest);
    if (c.local_manifest) {
      EXPECT_EQ(box.read("manifest.json"), before);
    }
    EXPECT_FALSE(fs::exists(box.work() / "config.json"));
    for (const char* path : {"/ota_files", "/releases", "/tokens/ota_sign"})
      EXPECT_TRUE(requests_to(path).empty()) << path;
    EXPECT_EQ(box.read(known), "a file of this machine");
  }
}

// Only the files prepare generated are deleted, each the same regular file that was planned.
// An asset rebuilt after prepare: its payload still holds the old build and still has the recorded hash, so
// only the asset's time shows it, later than the payload's (a rebuild) or earlier (another build copied in
// with its own time: cp -p, tar, rsync -a). Neither the release nor its dry run sends anything, until prepare
// runs again.
TEST_F(ReleaseTrust, PayloadOlderThanItsAssetIsNotReleased) {
  box.write("manifest.json", R"({"id": "", "ts": "1.2", "version": 1, "name": "n", "signature": "", "files": []})");
  box.write("fw.img", "build 1");
  box.write("tree/a", "a 1");
  box.write("tree/b", "b 1");
  using std::chrono::hours;
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  const struct {
    std::string target;
    fs::path rebuilt;
    // Measured from the payload's time and not from the clock, so the cases do not depend on how
    // long prepare takes.
    fs::file_time_type::duration shift; // of the rebuilt asset's time from its payload's
  } cases[] = {
      {"fw.img", "fw.img", seconds(2)},
      {"fw.img", "fw.img", -hours(24 * 365 * 6)},
      {"tree", "tree/b", seconds(2)},
      {"tree", "tree/b", -nanoseconds(1)},
  };
  // The cases run one after the other on the same manifest. Each ends with a prepare that brings
  // it up to date again, which the next one relies on.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " shifted by " + std::to_string(c.shift.count()));
    ASSERT_EQ(remote({"prepare", "-t", c.target}).exit_code, 0);
    const std::string prepared = box.read("manifest.json");
    // New content alone would not be noticed: the payload still has the recorded hash. Writing
    // also sets the file's time to now, which is why the time is set afterwards.
    box.write(c.rebuilt, "build 2");
    const fs::path payload = box.work() / (c.rebuilt.string() + ".corvanezstd");
    // Gives exact differences of +2 s, about six years back, and a single nanosecond back. The
    // last one shows that a file only just older than its payload is refused as well.
    fs::last_write_time(box.work() / c.rebuilt, fs::last_write_time(payload) + c.shift);
    fb.clear_requests();
    for (const char* extra : {"--dry-run", ""}) {
      std::vector<std::string> args{"release"};
      if (*extra != '\0') args.push_back(extra);
      RunResult r = remote(args);
      EXPECT_EQ(r.exit_code, 1) << extra;
      EXPECT_EQ(r.err, "Error: \"" + c.rebuilt.string() + "\" changed after it was prepared: run prepare again\n");
    }
    // Covers the dry run and the release together, as the requests were cleared before both.
    EXPECT_TRUE(posts().empty());
    EXPECT_EQ(box.read("manifest.json"), prepared);
    EXPECT_TRUE(fs::exists(payload));

    ASSERT_EQ(remote({"prepare", "-t", c.target}).exit_code, 0);
    // A dry run is enough to show that the release is possible again, and it keeps the payloads
    // for the next case.
    RunResult again = remote({"release", "--dry-run"});
    EXPECT_EQ(again.exit_code, 0) << again.err;
  }
}

TEST_F(ReleaseTrust, OnlyGeneratedPayloadsAreDeleted) {
  // Separates what the dry run announces from what the release deletes. The two differ when the
  // payload is replaced in between.
  struct Case {
    std::string name;
    std::function<manifest::FileEntry()> entry; // the payload's entry, its file made
    std::function<void()> during_upload;        // done while the backend takes the upload
    bool listed;                                // by the dry run, under removal
    bool deleted;
  };
  const Case cases[] = {
      {"compressed payload",
       [&] {
         const auto p = box.write("app.corvanezstd", "A");
         return manifest::FileEntry{"app", "/opt/app", p.string(), assets::sha256_file_hex(p).value(), {}, {}, {}};
       },
       [] {}, true, true},
      {"archive",
       [&] {
         const auto p = box.write("tree.zip", "Z");
         return manifest::FileEntry{"tree", "/opt", p.string(), assets::sha256_file_hex(p).value(), {}, {}, "archive"};
       },
       [] {}, true, true},
      {"a file entry of the user's own .zip",
       [&] {
         // The same kind of file name as an archive made by prepare, but the entry is a plain
         // file, so the .zip is the user's own.
         const auto p = box.write("bundle.zip", "U");
         return manifest::FileEntry{
             "bundle.zip", "/opt/bundle.zip", p.string(), assets::sha256_file_hex(p).value(), {}, {}, {}};
       },
       [] {}, false, false},
      {"archive entry naming a file prepare does not make",
       [&] {
         // The opposite case: the entry is an archive, but the file name is not one that prepare
         // gives to archives. Neither the kind nor the name is enough by itself.
         const auto p = box.write("notes.txt", "N");
         return manifest::FileEntry{"tree", "/opt", p.string(), assets::sha256_file_hex(p).value(), {}, {}, "archive"};
       },
       [] {}, false, false},
      {"a link with a payload's name",
       [&] {
         const auto target = box.write("target.bin", "T");
         // The name looks like a generated payload, but it is a link. The upload follows it, so
         // the recorded hash is that of the target; the cleanup must leave both alone.
         fs::create_symlink(target, box.work() / "link.corvanezstd");
         return manifest::FileEntry{
             "link", "/opt/t", (box.work() / "link.corvanezstd").string(), assets::sha256_file_hex(target).value(), {},
             {},     {}};
       },
       [] {}, false, false},
      {"a payload replaced while it is uploaded",
       [&] {
         const auto p = box.write("app.corvanezstd", "A");
         return manifest::FileEntry{"app", "/opt/app", p.string(), assets::sha256_file_hex(p).value(), {}, {}, {}};
       },
       [&] {
         box.write("next.tmp", "a newer prepare");
         // rename puts another file in the place of the old one, under the same path. The release
         // planned to delete the file it checked, so the newer one has to stay although its name
         // matches.
         fs::rename(box.work() / "next.tmp", box.work() / "app.corvanezstd");
       },
       true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the work directory, as several cases use the same names and a leftover file would
    // change the result.
    for (const auto& entry : fs::directory_iterator(box.work()))
      fs::remove_all(entry.path());
    manifest::ManifestInfo m;
    m.name = "default";
    m.files.push_back(c.entry());
    // Copied before the release runs, because afterwards the manifest on disk holds a URL in this
    // place.
    const fs::path payload = m.files[0].download_location;
    box.write("manifest.json", manifest::manifest_to_pretty_json(m).value());
    std::once_flag once;
    // Registered anew for each case because it refers to the loop's own variables. call_once
    // limits the change to the first upload of the case; the dry run sends none and does not
    // trigger it.
    fb.on("POST", "/ota_files", [&](const RecordedRequest&) {
      std::call_once(once, c.during_upload);
      return Reply{200, R"({"url":"https://cdn.example/p"})"};
    });

    RunResult dry = remote({"release", "--dry-run"});
    ASSERT_EQ(dry.exit_code, 0) << dry.err;
    // For the replaced payload the dry run still announces the removal: at that time the file is
    // the one that was prepared.
    EXPECT_EQ(dry.out.find("Would remove afterwards: " + payload.string()) != std::string::npos, c.listed) << dry.out;
    RunResult r = remote({"release"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // symlink_status looks at the link itself. Plain exists() would follow it and report on the
    // target.
    EXPECT_EQ(fs::exists(fs::symlink_status(payload)), !c.deleted) << payload;
    if (fs::is_symlink(payload)) {
      EXPECT_TRUE(fs::exists(box.work() / "target.bin"));
    }
  }
}

} // namespace
} // namespace cvk::test

// `release --incremental`: payloads the backend's current release holds (the same hash) take over its URLs.
namespace cvk::backend {
namespace {

// The prepared release of `prepared` beside a current release that holds some of its bytes: the same image, the
// same app, the archive rebuilt in place (same install location, new bytes), raw.bin moved elsewhere with the same
// bytes, and an entry this release no longer has. Payloads a release reuses keep the current release's URLs.
TEST_F(Release, IncrementalReleaseSendsOnlyWhatTheCurrentReleaseLacks) {
  auto local = prepared(7);
  local.files.push_back(
      {"new.bin", "/opt/new.bin", payload("tree/new.bin.corvanezstd", "N"), hash_of("N"), {}, {}, {}});
  // The locations "x" are placeholders, all replaced by relocate_payloads below before the
  // manifest is signed.
  manifest::ManifestInfo held;
  held.id = "01HELD000000000000000000000";
  held.ts = "1.5";
  held.version = 7;
  held.name = "held";
  // Another name with the same hash as the local rootfs: payloads are matched by their bytes, not
  // by name.
  held.rootfs = manifest::RootfsEntry{"old-rootfs.img", "x", hash_of("R"), {}, {}};
  held.files.push_back({"app", "/opt/app", "x", hash_of("A"), {}, {}, {}});
  // The reverse: same name and install location as the local archive, but other bytes, so this one
  // has to be uploaded.
  held.files.push_back({"tree.zip", "/opt", "x", hash_of("an older archive"), {}, {}, "archive"});
  held.files.push_back({"raw.bin", "/usr/lib/raw.bin", "x", hash_of("B"), {}, {}, {}});
  held.files.push_back({"gone", "/opt/gone", "x", hash_of("G"), {}, {}, {}});
  // The query "?v=1" shows that a URL is taken over whole and not put together again from the
  // name.
  test::relocate_payloads(
      held, [](const manifest::EntryView& e) { return "https://old.example/" + std::string(e.name) + "?v=1"; });
  held.signature = m_key.sign(held);
  // Begins as a copy of the local release, then every hash is replaced. The names and locations
  // still agree, so a comparison that used them would reuse payloads by mistake.
  manifest::ManifestInfo unrelated = released_form(prepared(7));
  test::change_file(unrelated, 0, [](auto& f) { f.hash = std::string(64, '0'); });
  test::change_file(unrelated, 1, [](auto& f) { f.hash = std::string(64, '1'); });
  test::change_file(unrelated, 2, [](auto& f) { f.hash = std::string(64, '2'); });
  unrelated.rootfs->hash = std::string(64, '3');
  // Signed a second time, as the changed hashes made the signature from released_form() invalid.
  unrelated.signature = m_key.sign(unrelated);

  struct Case {
    std::string name;
    std::optional<manifest::ManifestInfo> current; // none: 404
    bool incremental;
    // The names of the entries in the local manifest, not of the files on disk or of the entries
    // in the current release.
    std::set<std::string> reused; // payload names
  };
  const Case cases[] = {
      {"incremental", held, true, {"rootfs.img", "app", "raw.bin"}},
      {"without the option everything goes up", held, false, {}},
      {"no current release", std::nullopt, true, {}},
      {"a current release that shares no hash", unrelated, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fb.clear_requests();
    // Removes the backup of the case before. backups() returns a finished list, so deleting the
    // files does not disturb the loop.
    for (const auto& backup : backups())
      fs::remove(backup);
    if (c.current) {
      fb.on("GET", "/releases/latest_manifest", Reply{200, manifest::manifest_to_compact_json(*c.current).value()});
    } else {
      fb.on("GET", "/releases/latest_manifest", Reply{404, ""});
    }
    // The payloads again, as prepare would leave them.
    local = prepared(7);
    local.files.push_back(
        {"new.bin", "/opt/new.bin", payload("tree/new.bin.corvanezstd", "N"), hash_of("N"), {}, {}, {}});
    write_local(local);
    auto result = run(arguments::ReleaseCmds{.incremental = c.incremental});
    ASSERT_TRUE(result.status) << test::chain_text(result.status.error());

    const manifest::ManifestInfo m = read_local();
    std::string lines;
    std::size_t uploads = 0;
    // Walks the payloads in the order in which the release reports them, the rootfs first, so the
    // expected lines can be built along the way.
    for (const manifest::EntryView e : manifest::payload_entries(m)) {
      const bool reused = c.reused.contains(std::string(e.name));
      const std::string what = e.kind == manifest::EntryKind::rootfs ? "rootfs" : "asset " + std::string(e.name);
      lines += (reused ? "Reused " : "Uploaded ") + what + "\n";
      if (reused) {
        // The URL of the entry of the current release with the same bytes, whatever its name or place.
        const std::string held_name = e.kind == manifest::EntryKind::rootfs ? "old-rootfs.img" : std::string(e.name);
        EXPECT_EQ(e.download_location, "https://old.example/" + held_name + "?v=1");
      } else {
        ++uploads;
        EXPECT_TRUE(e.download_location.starts_with("https://cdn.example/")) << e.download_location;
      }
    }
    const std::string backup = c.current ? "Prepared backup release\n" : "";
    const std::string backup_uploaded = c.current ? "Backup manifest uploaded successfully\n" : "";
    EXPECT_EQ(result.out, "Read manifest at " + manifest_path().string() + "\n" + backup + lines + backup_uploaded +
                              "Manifest uploaded successfully\nCompressed artifacts removed locally\n");
    EXPECT_EQ(requests_to("/ota_files").size(), uploads);
    // No byte of a reused payload went up.
    const std::map<std::string, std::string> content{
        {"rootfs.img", "R"}, {"app", "A"}, {"tree.zip", "Z"}, {"raw.bin", "B"}, {"new.bin", "N"}};
    for (const std::string& name : c.reused) {
      // Compares contents, which works because each payload here consists of a different letter.
      for (const auto& r : requests_to("/ota_files"))
        EXPECT_NE(parts_of(r).at(0).content, content.at(name)) << name;
    }
    EXPECT_EQ(m.version, 8u);
    // back() is the release manifest with or without a backup, since the backup part stands ahead
    // of it.
    EXPECT_EQ(parts_of(requests_to("/releases").at(0)).back().content, box.read(manifest_path()));
    // Every generated payload is removed, the reused ones too; the user's own file stays.
    for (const char* generated :
         {"rootfs.img.corvanezstd", "tree/app.corvanezstd", "tree.zip", "tree/new.bin.corvanezstd"})
      EXPECT_FALSE(fs::exists(box.work() / generated)) << generated;
    EXPECT_TRUE(fs::exists(box.work() / "tree/raw.bin"));
  }
}

// The current release of a large tree is larger than any other reply: the version check passes, it is kept whole as
// the backup, and an incremental release reuses its payloads, the last entries as much as the first.
TEST_F(Release, CurrentReleaseOfALargeTreeIsFollowed) {
  manifest::ManifestInfo current = test::large_release(50000, 7);
  // Appended behind the 50000 generated files, so finding them shows that the reply was read to
  // its end.
  current.files.push_back({"app", "/opt/app", "https://cdn.example/kept/app", hash_of("A"), {}, {}, {}});
  current.files.push_back({"raw.bin", "/opt/raw.bin", "https://cdn.example/kept/raw.bin", hash_of("B"), {}, {}, {}});
  current.signature = m_key.sign(current);
  const std::string served = manifest::manifest_to_compact_json(current).value();
  // Guards the test itself: with a smaller reply the test would pass without touching the limit
  // that applies to other replies.
  ASSERT_GT(served.size(), test::k_other_reply_limit);
  fb.on("GET", "/releases/latest_manifest", Reply{200, served});

  write_local(prepared(7));
  auto result = run(arguments::ReleaseCmds{.incremental = true});
  ASSERT_TRUE(result.status) << test::chain_text(result.status.error());
  EXPECT_EQ(result.out, "Read manifest at " + manifest_path().string() +
                            "\nPrepared backup release\nUploaded rootfs\nReused asset app\nUploaded asset tree.zip\n"
                            "Reused asset raw.bin\nBackup manifest uploaded successfully\n"
                            "Manifest uploaded successfully\nCompressed artifacts removed locally\n");
  // Only the rootfs and tree.zip go up. The app and raw.bin have the hashes of the two appended
  // entries.
  EXPECT_EQ(requests_to("/ota_files").size(), 2u);
  const manifest::ManifestInfo m = read_local();
  EXPECT_EQ(m.version, 8u);
  EXPECT_EQ(m.files[0].download_location, "https://cdn.example/kept/app");
  EXPECT_EQ(m.files[2].download_location, "https://cdn.example/kept/raw.bin");
  const auto parts = parts_of(requests_to("/releases").at(0));
  ASSERT_EQ(parts.size(), 2u);
  // The expected backup is the served manifest with just the version, 7 plus 2, and the signature
  // replaced, so a single lost entry would show.
  manifest::ManifestInfo backup = current;
  backup.version = 9;
  backup.signature = "sig-1";
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both very large texts on a mismatch.
  EXPECT_TRUE(parts[0].content == manifest::manifest_to_pretty_json(backup).value());
}

// A reused payload's line keeps its place in the manifest while the uploads around it finish in any order.
TEST_F(Release, ReusedLinesKeepManifestOrderWhileUploadsFinishInAnyOrder) {
  manifest::ManifestInfo current = many(12);
  // Entries with an odd index get a hash that no local payload has. The even ones are reused and
  // the odd ones uploaded, six of each, so reused and uploaded lines alternate.
  for (std::size_t i = 1; i < 12; i += 2)
    test::change_file(current, i, [](auto& f) { f.hash = std::string(64, 'e'); });
  current = released_form(current);
  fb.on("GET", "/releases/latest_manifest", Reply{200, manifest::manifest_to_compact_json(current).value()});
  fb.on("POST", "/ota_files", [](const RecordedRequest& r) {
    const std::size_t i = index_of(r);
    // f1 is answered after 165 ms and f11 after 15 ms. The lines of the reused payloads between
    // them need no request and still have to wait for their turn.
    std::this_thread::sleep_for(std::chrono::milliseconds(15 * (12 - static_cast<int>(i))));
    return Reply{200, R"({"url":"https://cdn.example/new-)" + std::to_string(i) + R"("})"};
  });
  write_local(many(12));
  // Without a backup the expected output holds nothing but the payload lines between the first and
  // the last two.
  auto result = run(arguments::ReleaseCmds{.no_backup = true, .incremental = true});
  ASSERT_TRUE(result.status) << test::chain_text(result.status.error());
  std::string expected = "Read manifest at " + manifest_path().string() + "\n";
  for (int i = 0; i < 12; ++i)
    expected += (i % 2 == 0 ? "Reused asset f" : "Uploaded asset f") + std::to_string(i) + "\n";
  EXPECT_EQ(result.out, expected + "Manifest uploaded successfully\nCompressed artifacts removed locally\n");
  EXPECT_EQ(requests_to("/ota_files").size(), 6u);
  const auto m = read_local();
  // Reused entries have the URL from released_form(), which ends in the entry's name; uploaded
  // ones have the "new-" URL of the handler above.
  for (std::size_t i = 0; i < m.files.size(); ++i)
    EXPECT_EQ(m.files[i].download_location, i % 2 == 0 ? "https://cdn.example/f" + std::to_string(i)
                                                       : "https://cdn.example/new-" + std::to_string(i));
}

// The dry run tells the change against the current release after the backup line: the four counts, the
// entries that differ up to 20, and with --incremental which payloads would be reused; nothing is sent.
TEST_F(Release, DryRunTellsTheChangeAgainstTheCurrentRelease) {
  // Compared with the 30 local files this gives f0 to f9 changed, f10 to f24 unchanged, f25 to f29
  // new, and eight entries that only the current release has.
  manifest::ManifestInfo current = many(25);
  for (std::size_t i = 0; i < 10; ++i)
    test::change_file(current, i, [](auto& f) { f.hash = std::string(64, 'c'); });
  for (int i = 0; i < 8; ++i)
    current.files.push_back(
        {"gone" + std::to_string(i), "/opt/gone" + std::to_string(i), "x", std::string(64, 'g'), {}, {}, {}});
  current = released_form(current);
  fb.on("GET", "/releases/latest_manifest", Reply{200, manifest::manifest_to_compact_json(current).value()});
  write_local(many(30));
  const auto before = test::snapshot(box, box.root());

  // The bytes are those of the local payloads: 5 * 10 for the new ones, 10 * 9 for the changed
  // ones with their one-digit numbers, and 15 * 10 for the unchanged ones. No bytes are given for
  // removed entries.
  std::string changes = "Changes against the current release (version 1): 5 new (50 bytes), 10 changed (90 bytes), "
                        "15 unchanged (150 bytes), 8 removed\n";
  for (int i = 0; i < 10; ++i)
    changes += "Changed: \"/opt/f" + std::to_string(i) + "\"\n";
  for (int i = 25; i < 30; ++i)
    changes += "New: \"/opt/f" + std::to_string(i) + "\"\n";
  // Ten changed and five new entries leave room for five of the eight removed ones within the
  // limit of 20; the other three become "... and 3 more".
  for (int i = 0; i < 5; ++i)
    changes += "Removed: \"/opt/gone" + std::to_string(i) + "\"\n";
  // The trailing "Would " pins down that the upload lines follow directly after the list.
  changes += "... and 3 more\nWould ";
  for (const bool incremental : {false, true}) {
    SCOPED_TRACE(incremental ? "incremental" : "every payload");
    auto result = run(arguments::ReleaseCmds{.dry_run = true, .incremental = incremental});
    ASSERT_TRUE(result.status) << test::chain_text(result.status.error());
    const std::size_t at = result.out.find("Backup signature: made by this key (");
    ASSERT_NE(at, std::string::npos) << result.out;
    // The comparison starts on the line after the backup's signature, so the position of the
    // change report is checked along with its text.
    EXPECT_EQ(result.out.substr(result.out.find('\n', at) + 1, changes.size()), changes) << result.out;
    for (int i = 0; i < 30; ++i) {
      const std::string name = "f" + std::to_string(i);
      // Only unchanged payloads can be reused, and only when the option is given; the change
      // report itself is the same in both runs.
      const bool reused = incremental && i >= 10 && i < 25;
      const std::string line =
          reused ? "Would reuse asset " + name + ": https://cdn.example/" + name + " (" +
                       std::to_string(("payload " + std::to_string(i)).size()) + " bytes, sha256 "
                 : "Would upload asset " + name + ": " + (box.work() / (name + ".corvanezstd")).string() + " (";
      EXPECT_NE(result.out.find("\n" + line), std::string::npos) << line << "\n" << result.out;
    }
  }
  // One comparison for both runs: neither of them may have changed a file.
  EXPECT_EQ(test::snapshot(box, box.root()), before);
  for (const auto& r : fb.requests())
    EXPECT_EQ(r.method, "GET") << r.target;
}

// Through the binary: CORVANE_INCREMENTAL=1 turns the option on, and the JSON documents of the release and of its
// dry run name what is reused and the change.
TEST_F(Release, JsonDocumentsNameWhatIsReusedAndTheChange) {
  // The current release has f0, f1, f2 and "gone"; the local one has f0 to f3. With another hash
  // for f1, this makes f3 new, f1 changed, f0 and f2 unchanged, and "gone" removed.
  manifest::ManifestInfo current = many(3);
  test::change_file(current, 1, [](auto& f) { f.hash = std::string(64, 'c'); });
  current.files.push_back({"gone", "/opt/gone", "x", std::string(64, 'g'), {}, {}, {}});
  current = released_form(current);
  fb.on("GET", "/releases/latest_manifest", Reply{200, manifest::manifest_to_compact_json(current).value()});
  write_local(many(4));
  test::RunOptions options;
  options.env = {{"CORVANE_BACKEND", fb.url()}, {"TMPDIR", tmp().string()}, {"CORVANE_INCREMENTAL", "1"}};
  const std::vector<std::string> release{"--token", "tok", "--signing-method", "remote", "release", "--json"};

  // Used for the dry run and for the release, which must describe the same change.
  auto check_changes = [&](const test::JsonValue& changes) {
    EXPECT_EQ(changes.keys(), (std::vector<std::string>{"against", "new", "changed", "unchanged", "removed"}));
    EXPECT_EQ(changes["against"]["id"].str(), current.id);
    EXPECT_EQ(changes["against"]["version"].num(), 1u);
    EXPECT_EQ(changes["new"]["count"].num(), 1u);
    EXPECT_EQ(changes["new"]["bytes"].num(), std::string("payload 3").size());
    EXPECT_EQ(changes["new"]["entries"][0]["install_location"].str(), "/opt/f3");
    EXPECT_EQ(changes["new"]["entries"][0].keys(),
              (std::vector<std::string>{"name", "install_location", "hash", "size"}));
    EXPECT_EQ(changes["changed"]["count"].num(), 1u);
    EXPECT_EQ(changes["changed"]["entries"][0]["name"].str(), "f1");
    // Unchanged entries are only counted, not listed, so the part has no "entries" key.
    EXPECT_EQ(changes["unchanged"].keys(), (std::vector<std::string>{"count", "bytes"}));
    EXPECT_EQ(changes["unchanged"]["count"].num(), 2u);
    EXPECT_EQ(changes["removed"]["count"].num(), 1u);
    // A removed entry has no local payload whose size could be measured, so the value is null and
    // not 0, which would read as a known size.
    EXPECT_TRUE(changes["removed"]["bytes"].is_null());
    EXPECT_EQ(changes["removed"]["entries"][0]["install_location"].str(), "/opt/gone");
    EXPECT_EQ(changes["removed"]["entries"][0]["hash"].str(), std::string(64, 'g'));
  };

  // The dry run goes first, as the release deletes the payload files that both need.
  std::vector<std::string> dry = release;
  dry.push_back("--dry-run");
  const auto planned = test::run_cvk(box, dry, options);
  ASSERT_EQ(planned.exit_code, 0) << planned.err;
  const auto plan = test::parse_json(planned.out).value();
  ASSERT_EQ(plan["uploads"].size(), 2u);
  EXPECT_EQ(plan["uploads"][0]["name"].str(), "f1");
  EXPECT_EQ(plan["uploads"][1]["name"].str(), "f3");
  ASSERT_EQ(plan["reused"].size(), 2u);
  // The dry run's document names its keys in another order than the release's document does
  // further down; each order is checked as it is.
  EXPECT_EQ(plan["reused"][1].keys(),
            (std::vector<std::string>{"name", "payload", "size", "hash", "download_location"}));
  EXPECT_EQ(plan["reused"][1]["name"].str(), "f2");
  EXPECT_EQ(plan["reused"][1]["download_location"].str(), "https://cdn.example/f2");
  check_changes(plan["changes"]);
  EXPECT_TRUE(requests_to("/ota_files").empty());

  const auto released = test::run_cvk(box, release, options);
  ASSERT_EQ(released.exit_code, 0) << released.err;
  const auto doc = test::parse_json(released.out).value();
  ASSERT_EQ(doc["uploaded"].size(), 2u);
  EXPECT_EQ(doc["uploaded"][1]["name"].str(), "f3");
  ASSERT_EQ(doc["reused"].size(), 2u);
  EXPECT_EQ(doc["reused"][0].keys(),
            (std::vector<std::string>{"name", "payload", "download_location", "hash", "size"}));
  EXPECT_EQ(doc["reused"][0]["name"].str(), "f0");
  EXPECT_EQ(doc["reused"][0]["download_location"].str(), "https://cdn.example/f0");
  EXPECT_EQ(doc["reused"][0]["payload"].str(), (box.work() / "f0.corvanezstd").string());
  check_changes(doc["changes"]);
  EXPECT_EQ(requests_to("/ota_files").size(), 2u);
  // f1 and f3 were uploaded, f0 and f2 reused; all four local payloads were generated, so all four
  // are removed.
  EXPECT_EQ(doc["removed"].size(), 4u) << "the reused payloads are removed too";

  // Any other value of the variable is refused, naming it, before anything is asked of the backend.
  fb.clear_requests();
  options.env["CORVANE_INCREMENTAL"] = "yes";
  const auto refused = test::run_cvk(box, {"--token", "tok", "release"}, options);
  // Exit status 2 sets a refused setting apart from a failed release, which ends with 1.
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_NE(refused.err.find("CORVANE_INCREMENTAL"), std::string::npos) << refused.err;
  EXPECT_TRUE(fb.requests().empty());
}

} // namespace
} // namespace cvk::backend

// The road of an incremental release through cvk-devserver: a tree released, one file rewritten in place (same
// size, new bytes) goes up alone, a moved tree sends nothing, and `verify --released` passes after each.
namespace cvk::test {
namespace {

namespace fs = std::filesystem;

TEST(ReleaseBinary, IncrementalReleasesThroughTheDevServerVerify) {
  // The test needs a second program besides the binary. Without it the test is reported as
  // skipped, not as failed.
  if (devserver_binary().empty()) GTEST_SKIP() << "cvk-devserver is not built";
  Sandbox box;
  DevServerProcess server(box.root() / "data", "tok");
  fs::create_directories(box.root() / "tmp");
  RunOptions options;
  options.env = {
      {"CORVANE_BACKEND", server.url()}, {"CORVANE_TOKEN", "tok"}, {"TMPDIR", (box.root() / "tmp").string()}};
  // Each step has to succeed, as the next one builds on its result. The failure text begins with
  // the last argument of the command, which helps to tell the steps apart.
  auto cvk = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--signing-method", "remote"});
    RunResult r = run_cvk(box, args, options);
    EXPECT_EQ(r.exit_code, 0) << args.back() << "\n" << r.out << r.err;
    return r;
  };
  // How many payloads the server holds.
  auto stored = [&] {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(box.root() / "data/files"))
      n += entry.path().filename().string().starts_with(".") ? 0 : 1;
    return n;
  };
  box.write("tree/etc/app.conf", "level = 1\n");
  box.write("tree/opt/app/bin/tool", std::string(5000, 't'));
  box.write("tree/opt/app/share/data", "data");
  // The key has to exist before init, and the manifest before prepare; the steps cannot change
  // places.
  cvk({"keygen"});
  cvk({"init", "--persist", "/data"});
  cvk({"prepare", "-t", "tree"});
  cvk({"release", "--incremental"});
  EXPECT_EQ(stored(), 3u);
  cvk({"verify", "--released"});

  // The new text has the same length as the old one, so the size gives nothing away and only the
  // hash shows the change.
  box.write("tree/etc/app.conf", "level = 2\n");
  cvk({"prepare", "-t", "tree"});
  RunResult changed = cvk({"release", "--incremental"});
  EXPECT_NE(changed.out.find("Uploaded asset app.conf\n"), std::string::npos) << changed.out;
  EXPECT_NE(changed.out.find("Reused asset tool\n"), std::string::npos) << changed.out;
  // The changed file adds one payload to the three already there. The old one is still stored.
  EXPECT_EQ(stored(), 4u);
  cvk({"verify", "--released"});

  fs::create_directories(box.work() / "moved");
  fs::rename(box.work() / "tree", box.work() / "moved/tree");
  // Preparing the parent directory puts "tree/" into each install location while the bytes stay
  // the same.
  cvk({"prepare", "-t", "moved"});
  RunResult dry = cvk({"release", "--incremental", "--dry-run"});
  // The change report goes by install location, so moved files count as three new and three
  // removed. Reuse goes by hash, which is why nothing has to be sent all the same.
  EXPECT_NE(dry.out.find(": 3 new ("), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find(" 3 removed\n"), std::string::npos) << dry.out;
  RunResult moved = cvk({"release", "--incremental"});
  // The capital letter matters: "Uploaded" begins the line of a sent payload, while the line
  // "Manifest uploaded successfully" is still expected.
  EXPECT_EQ(moved.out.find("Uploaded"), std::string::npos) << moved.out;
  EXPECT_EQ(stored(), 4u);
  cvk({"verify", "--released"});
  const auto released = manifest::manifest_from_json(box.read("manifest.json")).value();
  // The release has to have taken the new locations into the manifest although every payload came
  // from the earlier one.
  for (const manifest::EntryView e : released.files)
    EXPECT_TRUE(e.install_location.starts_with("./tree/")) << e.install_location;
}

} // namespace
} // namespace cvk::test
