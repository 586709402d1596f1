// Release trust through the binary against the fake backend: the current release is signed again as a backup
// only when the signing key signed it, the signer is ready before the first upload, a manifest from the
// backend names only download URLs, and only the payloads prepare generated are deleted.
#include "assets/compress.hpp"
#include "manifest/manifest.hpp"
#include "signing/sign.hpp"
#include "signing/signer.hpp"
#include "util/text.hpp"

#include "backend_multipart.hpp"
#include "support/ecdsa_key.hpp"
#include "support/fake_backend.hpp"
#include "support/sandbox.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>

namespace cvk::test {
namespace {

namespace fs = std::filesystem;

// Keys made by minisign() are created with this password and opened with it again, both in this
// process and by the command lines that pass --password, so all of them have to share the one
// value.
constexpr const char* k_password = "pw";
// It appears in the refusal messages and is also expected unchanged in an uploaded backup, whose
// version changes while its id does not.
constexpr const char* k_current_id = "01CURRENT00000000000000000";

// The fake backend holds a P-256 key for the remote method: it serves its public half and signs with it.
class ReleaseTrust : public ::testing::Test {
protected:
  // These are the replies of a healthy backend. Tests change one by calling on() again for the
  // same method and path, as serve_current() does, and rely on the later reply taking over.
  void SetUp() override {
    // The directory has to exist before a run: TMPDIR points to it, and the fs::is_empty() checks
    // throw on a missing path.
    fs::create_directories(tmp());
    fb.on("GET", "/tokens/ota_signing_pubkey", Reply{200, backend_key.public_key_body()});
    // The signature covers the request body exactly as it was sent, so the recorded body shows
    // what was signed.
    fb.on("POST", "/tokens/ota_sign", [this](const RecordedRequest& r) {
      return Reply{200, R"({"signature":")" + backend_key.sign(r.body) + "\"}"};
    });
    // The returned URL ends in the uploaded file's name. A request without any part makes at(0)
    // throw.
    fb.on("POST", "/ota_files", [this](const RecordedRequest& r) {
      return Reply{200, R"({"url":"https://cdn.example/)" + multipart_parts(r).at(0).filename + "\"}"};
    });
    fb.on("POST", "/releases", Reply{200, "{}"});
    // Without a call to serve_current() there is no current release, so no backup comes into play.
    fb.on("GET", "/releases/latest_manifest", Reply{404, "none"});
  }

  // emplace() leaves an existing entry alone, so a value the caller passes for either variable
  // wins over the fixture's.
  RunResult cvk(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {}) {
    env.emplace("CORVANE_BACKEND", fb.url());
    env.emplace("TMPDIR", tmp().string());
    return run_cvk(box, args, RunOptions{.env = std::move(env)});
  }
  // The release commands with the token, and the remote method unless the arguments name another.
  RunResult remote(std::vector<std::string> args) {
    // These are global options and go in front, before the command name that the caller's
    // arguments hold.
    args.insert(args.begin(), {"--token", "tok", "--signing-method", "remote"});
    return cvk(args);
  }

  fs::path tmp() const { return box.root() / "tmp"; }

  // A prepared local manifest at `version`: one compressed payload.
  manifest::ManifestInfo write_prepared(std::uint32_t version) {
    // The download location is a local path instead of a URL, which is what gives `release`
    // something to upload. The hash is taken from the file just written, so the two agree. Each
    // call overwrites both the payload and manifest.json, which resets what an earlier run
    // changed.
    manifest::ManifestInfo m;
    m.id = "local";
    m.ts = "1.0";
    m.version = version;
    m.name = "local";
    const fs::path payload = box.write("fw.bin.corvanezstd", "compressed firmware");
    m.rootfs = manifest::RootfsEntry{"fw.bin", payload.string(), assets::sha256_file_hex(payload).value(), {}, {}};
    box.write("manifest.json", manifest::manifest_to_pretty_json(m).value());
    return m;
  }

  // The backend's current release at `version`, as released: URLs only.
  static manifest::ManifestInfo released(std::uint32_t version) {
    // The signature is left unset. A caller fills in every other field first and signs last,
    // because a later change makes the signature stop matching.
    manifest::ManifestInfo m;
    m.id = k_current_id;
    m.ts = "1700000000.5";
    m.version = version;
    m.name = "current";
    // Sixty-four hex digits have the form of a SHA-256 hash without belonging to a real file.
    m.rootfs = manifest::RootfsEntry{"fw.bin", "https://cdn.example/fw", std::string(64, 'a'), {}, {}};
    return m;
  }
  void serve_current(const manifest::ManifestInfo& m) {
    // The manifest is turned into text here, so changes made to `m` after this call, including a
    // signature, do not reach the backend.
    fb.on("GET", "/releases/latest_manifest", Reply{200, manifest::manifest_to_compact_json(m).value()});
  }

  // Signed by a local minisign key (made with `keygen` when missing).
  std::string minisign(const manifest::ManifestInfo& m, const fs::path& key) {
    // An existing key file is reused, so repeated calls with one path sign with the same key. A
    // new key is made by the binary itself, and the signing code is then called directly in this
    // process.
    if (!fs::exists(key)) {
      EXPECT_EQ(cvk({"--password", k_password, "--secret-key", key.string(), "keygen"}).exit_code, 0);
    }
    signing::SigningSettings settings;
    settings.secret_key = key;
    settings.password = k_password;
    return signing::sign_manifest(m, settings).value();
  }

  // Uploads, signing requests and releases are all non-GET, so an empty result means that the
  // backend was asked to change or sign nothing since the last clear_requests().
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
      // The method is not compared, and the matches keep the order in which the backend lists
      // them.
      if (r.path() == path) out.push_back(r);
    }
    return out;
  }

  // GoogleTest builds a new fixture for each test, so files, recorded requests and the backend's
  // key are not shared between tests. Cases looped over inside one test do share them and have to
  // reset what matters.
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
  // The field is filled, but with text that did not come from signing with a key.
  forged.signature = "not-a-signature";

  // This signature is genuine and matches its manifest; only the key is wrong.
  EcdsaKey other;
  manifest::ManifestInfo by_other = released(7);
  by_other.signature = other.sign(by_other);
  manifest::ManifestInfo changed = released(7);
  // The order is the point here: the right key signs first and post_install is set afterwards, so
  // the signature belongs to the earlier content.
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
  // The text ends where the cause begins, because the cause may differ between the cases while
  // everything before it is the same.
  const std::string head = "Error: the backend's current release \"" + std::string(k_current_id) +
                           "\" (version 7) is not signed by this key, so it is not signed again as a backup; "
                           "`release --no-backup` releases without a backup\n\nCaused by:\n    ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fb.clear_requests();
    write_prepared(7);
    // A refused release must leave the local manifest byte for byte as it was, including its
    // version.
    const std::string before = box.read("manifest.json");
    serve_current(c.current);
    // Both commands can run on the same prepared files because each is expected to stop before
    // changing anything. The dry run has to report the same refusal as the real one.
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"release"}, std::vector<std::string>{"release", "--dry-run"}}) {
      RunResult r = remote(command);
      EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
      EXPECT_TRUE(r.err.starts_with(head)) << r.err;
      // Output that stops after this line shows that the refusal comes before the backup is
      // prepared and before any upload.
      EXPECT_EQ(r.out, "Read manifest at ./manifest.json\n");
    }
    EXPECT_TRUE(posts().empty());
    EXPECT_EQ(box.read("manifest.json"), before);
    EXPECT_TRUE(fs::exists(box.work() / "fw.bin.corvanezstd"));
    EXPECT_TRUE(fs::is_empty(tmp())) << "no backup file";
  }

  // Without a backup the release goes on: the forged release is neither signed nor uploaded.
  fb.clear_requests();
  // The last case left the prepared manifest at version 7 and its payload in place, so this run
  // releases those.
  serve_current(forged);
  RunResult r = remote({"release", "--no-backup"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Read manifest at ./manifest.json\nUploaded rootfs\nManifest uploaded successfully\n"
                   "Compressed artifacts removed locally\n");
  const auto local = manifest::manifest_from_json(box.read("manifest.json")).value();
  // Local and current release are both at 7, so the new release takes 8.
  EXPECT_EQ(local.version, 8u);
  auto signed_texts = requests_to("/tokens/ota_sign");
  // One signing request, whose body is the canonical text of the local manifest, proves that the
  // forged release was not sent to be signed as well.
  ASSERT_EQ(signed_texts.size(), 1u);
  EXPECT_EQ(signed_texts[0].body, signing::canonical_manifest_text(local).value());
  auto parts = multipart_parts(requests_to("/releases").at(0));
  // With a backup the request would carry two parts, the backup first.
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

  // The dry runs come first because they change nothing: the real release below still finds
  // version 7, the payload and an empty list of posts.
  RunResult dry = remote({"release", "--dry-run"});
  ASSERT_EQ(dry.exit_code, 0) << dry.out << dry.err;
  // The versions follow from 7 on both sides: the new release would take 8, and the backup goes
  // one above it, to 9. The expected text stops before the key's identifier, since the key belongs
  // to this fixture and is not a fixed value.
  EXPECT_NE(dry.out.find("Backup: the current release (version 7) would be kept as a backup with version 9\n"
                         "Backup signature: made by this key (ECDSA P-256 key "),
            std::string::npos)
      << dry.out;
  RunResult no_backup = remote({"release", "--dry-run", "--no-backup"});
  ASSERT_EQ(no_backup.exit_code, 0) << no_backup.out << no_backup.err;
  // The trailing "Would" pins the next line of output, so a "Backup signature" line in between
  // would fail the test.
  EXPECT_NE(no_backup.out.find("Backup: none, --no-backup leaves the current release (version 7) as it is\nWould"),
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
  // The backup is the first part. It keeps the id of the current release and moves from version 7
  // to 9.
  auto backup = manifest::manifest_from_json(parts[0].content).value();
  EXPECT_EQ(backup.version, 9u);
  EXPECT_EQ(backup.id, k_current_id);
}

// Where the checking key comes from: the local key (its password given, or in a dry run not asked), the public
// key given for the external method, the Zephyr key for `zephyr`.
TEST_F(ReleaseTrust, BackupIsCheckedWithTheKeyOfTheMethod) {
  // The commands below find this key without --secret-key. The other key lies elsewhere and is
  // never named to them, so it can only sign the served release.
  const fs::path local_key = box.home() / ".minisign/minisign.key";
  const fs::path other_local_key = box.root() / "other.key";
  EcdsaKey external_key;
  // The script prints fixed text, not a real signature. That is enough for the new release, while
  // the current one is checked against the public key given on the command line.
  const fs::path signer = box.write("sign.sh", "#!/bin/sh\necho external-signature\n");
  // The command is run as a program, so the script needs the execute permission.
  fs::permissions(signer, fs::perms::owner_all);
  const std::vector<std::string> local{"--token", "tok", "--password", k_password};
  const std::vector<std::string> external{"--token", "tok", "--external-sign", signer.string()};
  // Both lists are taken by value, so `local` and `external` stay unchanged and can be combined
  // again for the next case.
  auto with = [](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };

  struct Case {
    std::string name;
    // Signing is delayed until the case runs, because the manifest and, for local keys, the key
    // file are made only then.
    std::function<std::string(const manifest::ManifestInfo&)> sign_current;
    std::vector<std::string> args;
    std::string expected; // how standard error begins; empty for success
  };
  const std::string current = "Error: the backend's current release \"" + std::string(k_current_id) + "\" (version 7) ";
  // The order matters for the first two cases. The first creates the key at the default location,
  // and the second needs it there: without it the command would fail for lack of a key instead of
  // reporting that the signature is from another one.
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
      // Two parts mean that the backup was accepted and sent along with the new release.
      EXPECT_EQ(multipart_parts(requests_to("/releases").at(0)).size(), 2u);
    } else {
      EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
      EXPECT_TRUE(r.err.starts_with(c.expected)) << r.err;
      EXPECT_TRUE(posts().empty());
    }
  }

  // A dry run does not ask for the local key's password: it says when the backup is checked.
  manifest::ManifestInfo m = released(7);
  // This signature comes from the wrong key on purpose. The dry run still succeeds, because
  // without the password it puts the check off instead of failing it.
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
  // No option names this key; `zephyr` has to find it under the home directory by itself.
  zephyr_key.write_pem(box.home() / ".corvane/signing.key");
  box.write("app.bin", "zephyr image");
  const std::string current = "Error: the backend's current release \"" + std::string(k_current_id) + "\" (version 7) ";
  struct Case {
    std::string name;
    // The case refers to a key owned by the test or the fixture, both of which outlive the table.
    const EcdsaKey& signer;
    std::vector<std::string> extra;
    std::string expected; // how standard error begins; empty for success
  };
  // The second and third cases serve the same wrongly signed release. Only --no-backup separates
  // them: with no backup to make, the signature does not stop the release. The refusal also has to
  // suggest `zephyr --no-backup`, not the `release` form.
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
    // --no-backup belongs to the command, so it goes after `zephyr` and not among the global
    // options.
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    RunResult r = cvk(args);
    if (c.expected.empty()) {
      ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
      const std::size_t parts = multipart_parts(requests_to("/releases").at(0)).size();
      // The extra argument is --no-backup where there is one, so two parts are expected without it
      // and one with it.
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
  // No current release is served in this test, so each failure comes from the signer and not from
  // checking a backup. The external case also shows that only the first word is taken as the
  // program: the error names "no-such-signer" without its flag.
  const Case cases[] = {
      {"no local key",
       {},
       "Error: Cannot get minisign key from path specified\n\nCaused by:\n    No such file or directory (os error "
       "2)\n"},
      {"external command not on PATH",
       {"--external-sign", "no-such-signer --flag"},
       "Error: executing external signing command\n\nCaused by:\n    cannot run \"no-such-signer\": No such file or "
       "directory (os error 2)\n"},
      {"unknown method", {"--signing-method", "Local"}, "Error: invalid signing method\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_prepared(3);
    // The empty string stands for the real release and is left out below, since passing it on
    // would add an empty argument.
    for (const char* extra : {"", "--dry-run"}) {
      std::vector<std::string> args{"--token", "tok"};
      args.insert(args.end(), c.global.begin(), c.global.end());
      args.push_back("release");
      if (*extra != '\0') args.push_back(extra);
      RunResult r = cvk(args);
      EXPECT_EQ(r.exit_code, 1) << extra;
      EXPECT_EQ(r.err, c.expected) << extra;
      EXPECT_TRUE(r.out.ends_with("Read manifest at ./manifest.json\n")) << r.out;
    }
    EXPECT_TRUE(posts().empty());
    // The payload has to survive a failed release, or it could not be released again without
    // preparing it anew.
    EXPECT_TRUE(fs::exists(box.work() / "fw.bin.corvanezstd"));
  }
}

// A manifest from the backend that names a local file (here one whose hash the backend knows) is refused by
// every command that takes one, before anything is written, uploaded or deleted.
TEST_F(ReleaseTrust, ReleasedManifestsNameOnlyUrls) {
  // The file is placed outside the working directory, so clearing or writing there does not touch
  // it.
  const fs::path known = box.write("../known.txt", "a file of this machine");
  manifest::ManifestInfo m = released(4);
  // The hash is the file's real one, so a mismatch cannot be the reason for the refusal. The type
  // "archive" is one whose files `release` may delete after uploading.
  m.files.push_back({"evil", "/opt", known.string(), assets::sha256_file_hex(known).value(), {}, {}, "archive"});
  // The manifest is served unsigned. For `release`, the expected message is about the location and
  // not the signature, so the location has to be checked first.
  serve_current(m);
  const std::string refusal = "Error: the released manifest is refused: its entry \"evil\" names \"" + known.string() +
                              "\" as its download location, which is not an absolute http:// or https:// URL\n";
  box.write("app.bin", "image");
  // A run that asks for an enrollment token gets a good answer, which leaves the manifest as the
  // only reason to fail.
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
    // A manifest from the previous case would hide whether this one wrote its own. Removing a file
    // that is not there is not an error.
    fs::remove(box.work() / "manifest.json");
    std::string before;
    if (c.local_manifest) {
      write_prepared(4);
      before = box.read("manifest.json");
    }
    RunResult r = cvk(c.args);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_EQ(r.err, refusal);
    // The three commands that start without a manifest must not leave one behind, and `release`
    // must keep the one it had.
    EXPECT_EQ(fs::exists(box.work() / "manifest.json"), c.local_manifest);
    if (c.local_manifest) {
      EXPECT_EQ(box.read("manifest.json"), before);
    }
    EXPECT_FALSE(fs::exists(box.work() / "config.json"));
    // The paths are checked one by one instead of through posts(), so a request for an enrollment
    // token does not count as a failure.
    for (const char* path : {"/ota_files", "/releases", "/tokens/ota_sign"})
      EXPECT_TRUE(requests_to(path).empty()) << path;
    EXPECT_EQ(box.read(known), "a file of this machine");
  }
}

// Only the files prepare generated are deleted, each the same regular file that was planned.
TEST_F(ReleaseTrust, OnlyGeneratedPayloadsAreDeleted) {
  // `listed` is what the dry run plans and `deleted` is what really happens. They differ when a
  // payload changes between planning and deletion.
  struct Case {
    std::string name;
    // The files are made when the case runs, because the working directory is emptied just before
    // that.
    std::function<manifest::FileEntry()> entry; // the payload's entry, its file made
    std::function<void()> during_upload;        // done while the backend takes the upload
    bool listed;                                // by the dry run, under removal
    bool deleted;
  };
  // A name ending in .corvanezstd or an archive's .zip gets a payload deleted. The type "archive"
  // alone is not enough, as notes.txt shows, and neither is the name alone, as the link shows: its
  // hash matches the target's content, yet it is not a regular file.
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
      {"archive entry naming a file prepare does not make",
       [&] {
         const auto p = box.write("notes.txt", "N");
         return manifest::FileEntry{"tree", "/opt", p.string(), assets::sha256_file_hex(p).value(), {}, {}, "archive"};
       },
       [] {}, false, false},
      {"a link with a payload's name",
       [&] {
         const auto target = box.write("target.bin", "T");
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
         // The rename puts a different file under the payload's name. Writing to app.corvanezstd
         // directly would change the content but keep the same file.
         box.write("next.tmp", "a newer prepare");
         fs::rename(box.work() / "next.tmp", box.work() / "app.corvanezstd");
       },
       true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Files of the previous case, such as target.bin or a payload that was kept, must not affect
    // this one. For a link, remove_all() removes the link and not its target.
    for (const auto& entry : fs::directory_iterator(box.work()))
      fs::remove_all(entry.path());
    manifest::ManifestInfo m;
    m.name = "default";
    m.files.push_back(c.entry());
    const fs::path payload = m.files[0].download_location;
    box.write("manifest.json", manifest::manifest_to_pretty_json(m).value());
    // Each case has its own flag, so its action runs at its first upload and not again if more
    // uploads follow. The handler refers to this flag and case, and the next round registers its
    // own before it runs a command.
    std::once_flag once;
    fb.on("POST", "/ota_files", [&](const RecordedRequest&) {
      // The command is still waiting for the reply at this point, so the swap falls after the
      // deletion was planned and before it is carried out.
      std::call_once(once, c.during_upload);
      return Reply{200, R"({"url":"https://cdn.example/p"})"};
    });

    // The dry run uploads nothing, so it does not trigger the swap and sees the payload as it was
    // made.
    RunResult dry = remote({"release", "--dry-run"});
    ASSERT_EQ(dry.exit_code, 0) << dry.err;
    EXPECT_EQ(dry.out.find("Would remove afterwards: " + payload.string()) != std::string::npos, c.listed) << dry.out;
    RunResult r = remote({"release"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // symlink_status() looks at the link itself. A plain exists() would follow it and report on
    // the target instead.
    EXPECT_EQ(fs::exists(fs::symlink_status(payload)), !c.deleted) << payload;
    // For the link case the file it points to has to remain too, not just the link.
    if (fs::is_symlink(payload)) {
      EXPECT_TRUE(fs::exists(box.work() / "target.bin"));
    }
  }
}

} // namespace
} // namespace cvk::test
