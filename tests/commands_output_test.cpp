// The one JSON document each subcommand answers with under --json, read back with a JSON reader and checked
// against the files the command wrote and the requests the backend got. (A failing run's document, written by
// the process entry, is checked for every subcommand in main_app_test.cpp.)
#include "manifest/manifest.hpp"
#include "signing/signer.hpp"

#include "support/fake_backend.hpp"
#include "support/json_document.hpp"
#include "support/prepared_release.hpp"
#include "support/provisioning.hpp"
#include "support/sandbox.hpp"
#include "support/signing.hpp"
#include "support/stdout_lines.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace cvk::test {
namespace {

namespace fs = std::filesystem;

// A prepared release signed with the sandbox's local key, and a backend that stores payloads at numbered URLs.
class JsonAnswers : public PreparedRelease {
protected:
  // The base fixture is set up first, then the backend's replies are added. The reply to "GET
  // /releases/latest_manifest" is left out, because it differs by case: a test whose command asks
  // for the current release calls release_at_backend before it runs cvk. The counter is raised
  // before it is used, so the first stored payload gets ".../p-1".
  void SetUp() override {
    PreparedRelease::SetUp();
    fb.on("POST", "/ota_files", [this](const RecordedRequest&) {
      return Reply{200, R"({"url":"https://cdn.example/p-)" + std::to_string(++m_uploads) + "\"}"};
    });
    fb.on("POST", "/releases", Reply{200, "stored"});
    fb.on("POST", "/device_enrollment_tokens", Reply{200, k_token_reply});
    fb.on("POST", "/devices", Reply{201, k_enrollment_reply});
  }

  // Run cvk with --json appended; its standard output must be one document.
  JsonValue answer(std::vector<std::string> args, RunResult* run = nullptr, int status = 0) {
    // `args` is taken by value, so the flag lands on a copy and a test can use its own vector
    // again. The flag comes after the subcommand and its options.
    args.push_back("--json");
    RunResult r = cvk(args);
    // EXPECT rather than ASSERT: a gtest ASSERT returns without a value, which a function
    // returning JsonValue cannot do. On a wrong status the trace shows both streams and the
    // reading still goes on.
    EXPECT_EQ(r.exit_code, status) << r.out << r.err;
    if (run) *run = r;
    return document_of(r.out);
  }

  // The backend releases `m` as it would serve it: with URLs for its payloads (none for a first release).
  void release_at_backend(std::optional<manifest::ManifestInfo> m) {
    // `m` is a copy, so filling in URLs leaves the caller's manifest with its local payload paths.
    // Without a release the backend answers 404, which the tests use as the first release. The
    // URLs end in the entry's name, not in the "p-" and number of an upload.
    if (!m) {
      fb.on("GET", "/releases/latest_manifest", Reply{404, "none"});
      return;
    }
    if (m->rootfs) m->rootfs->download_location = "https://cdn.example/" + m->rootfs->name;
    for (std::size_t i = 0; i < m->files.size(); ++i)
      m->files.set_download_location(i, "https://cdn.example/" + std::string(m->files[i].name));
    fb.on("GET", "/releases/latest_manifest", Reply{200, manifest::manifest_to_compact_json(*m).value()});
  }

  // Paths are resolved by the sandbox, so the default is the same file that the documents call
  // "./manifest.json". It is read anew at each call, so call it after the run whose result is
  // wanted.
  manifest::ManifestInfo read_manifest(const fs::path& path = "manifest.json") const {
    return manifest::manifest_from_json(box.read(path)).value();
  }

  // The payloads of `m` in manifest order.
  static std::vector<std::string> payloads_of(const manifest::ManifestInfo& m) {
    // What comes back depends on when the manifest was read. After prepare, download_location
    // holds the path of a payload file; after a release, it holds the URL the backend gave. The
    // release test calls this once on each side of the run and compares the two lists by index.
    std::vector<std::string> out;
    for (const manifest::EntryView entry : manifest::payload_entries(m))
      out.emplace_back(entry.download_location);
    return out;
  }
  static std::vector<std::string> names_of(const manifest::ManifestInfo& m) {
    // Walks the same payload_entries as payloads_of, so index i in both lists means the same
    // entry.
    std::vector<std::string> out;
    for (const manifest::EntryView entry : manifest::payload_entries(m))
      out.emplace_back(entry.name);
    return out;
  }
  static std::vector<std::string> strings(const JsonValue& array) {
    std::vector<std::string> out;
    for (const JsonValue& v : array.array())
      out.push_back(v.str());
    return out;
  }

  // Not reset between the cases of a test, so the numbers go on rising and a URL from an earlier
  // case cannot pass for one of the current run. Each test gets a new fixture and starts again at
  // 1.
  std::atomic<int> m_uploads{0};
};

TEST_F(JsonAnswers, KeygenNamesThePublicKeyOfEachMethod) {
  // The reply has no "ecdsa:" prefix, yet the remote case expects "ecdsa:BACKENDKEY": the prefix
  // has to be added on cvk's side.
  fb.on("GET", "/tokens/ota_signing_pubkey", Reply{200, "BACKENDKEY"});
  signing::SigningSettings local;
  local.secret_key = key_path();
  local.password = k_password;
  ::testing::internal::CaptureStdout();
  // The expected key is read through the signer itself, with the same key file and password as the
  // first case. The signer is handed stdout_lines(), so standard output is captured around the
  // call and what it prints is dropped.
  const std::string local_key = signing::make_signer(local, stdout_lines())->existing_public_key().value();
  ::testing::internal::GetCapturedStdout();
  struct Case {
    std::vector<std::string> args;
    std::string public_key;
    // Compared as a prefix of standard error. The first case can therefore stop at "at ", before
    // the path of the key file, which changes with the sandbox.
    std::string lines; // the usual lines, now on standard error
  };
  const Case cases[] = {
      {{"--password", k_password, "keygen"}, local_key, "Reusing existing minisign key at "},
      {{"--signing-method", "remote", "--token", "t", "keygen"},
       "ecdsa:BACKENDKEY",
       "Public key fetched successfully\necdsa:BACKENDKEY\n"},
      {{"--external-sign", "sign.sh", "--public-key", "RWgiven", "keygen"},
       "RWgiven",
       "External signing command provided, switching signing method to 'external'\nUsing public key provided\n"
       "RWgiven\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    RunResult r;
    const JsonValue doc = answer(c.args, &r);
    // The keys are compared as a list, so this pins their order as well as their number: a new or
    // moved member fails here.
    EXPECT_EQ(doc.keys(), (std::vector<std::string>{"ok", "public_key"}));
    EXPECT_TRUE(doc["ok"].boolean());
    EXPECT_EQ(doc["public_key"].str(), c.public_key);
    EXPECT_TRUE(r.err.starts_with(c.lines)) << r.err;
  }
}

TEST_F(JsonAnswers, IdentityAndInitNameTheirFilesAndNoDeviceSecret) {
  release_at_backend(std::nullopt);
  struct Case {
    std::vector<std::string> args;
    std::string file;                  // the identity or configuration file
    std::optional<std::string> device; // the pre-enrolled device's name
  };
  // `device` stays empty even for the case with --pre-enroll, because the identity document has no
  // device member; only the init cases below make use of the field.
  const Case identities[] = {
      {{"--token", "T", "identity"}, "./identity.json", std::nullopt},
      {{"--token", "T", "identity", "--pre-enroll", "-p", "ids/one.json"}, "ids/one.json", std::nullopt},
  };
  fs::create_directories(box.work() / "ids");
  for (const Case& c : identities) {
    SCOPED_TRACE(c.file);
    RunResult r;
    const JsonValue doc = answer(c.args, &r);
    EXPECT_EQ(doc.keys(), (std::vector<std::string>{"ok", "identity"}));
    EXPECT_EQ(doc["identity"].str(), c.file);
    EXPECT_TRUE(fs::exists(box.work() / c.file));
    // The raw output is searched, not the parsed document, so the text would be found under any
    // key and at any depth.
    EXPECT_EQ(r.out.find("dtok"), std::string::npos);
    EXPECT_NE(r.err.find("Identity file generated at path " + c.file), std::string::npos) << r.err;
  }

  const Case inits[] = {
      {{"--password", k_password, "--token", "T", "init", "-p", "/data", "--clean"}, "./config.json", std::nullopt},
      {{"--password", k_password, "--token", "T", "-m", "m.json", "init", "-p", "/data", "--clean", "--pre-enroll",
        "--device-name", "d1", "-c", "conf.json"},
       "conf.json",
       "d1"},
  };
  for (const Case& c : inits) {
    SCOPED_TRACE(c.file);
    RunResult r;
    const JsonValue doc = answer(c.args, &r);
    const JsonValue config = parse_json(box.read(c.file)).value();
    EXPECT_TRUE(doc["ok"].boolean());
    EXPECT_EQ(doc["config"].str(), c.file);
    // `c.device` also picks the manifest name here, since the one case with a device name is the
    // one that passes -m m.json. A new case that sets only one of the two needs a field of its own
    // for the manifest.
    EXPECT_EQ(doc["manifest"].str(), c.device ? "m.json" : "./manifest.json");
    EXPECT_TRUE(fs::exists(box.work() / doc["manifest"].str()));
    EXPECT_EQ(doc["public_key"].str(), config["public_keys"][0].str());
    EXPECT_EQ(doc["enrollment_token"].str(), "enr-Tok/1");
    EXPECT_EQ(doc["enrollment_token"].str(), config["device_enrollment_token"].str());
    // Without a named device the member is absent, not null. This differs from "backup" in the
    // release documents, which is there in each case and null when no backup was made.
    EXPECT_EQ(doc.has("device"), c.device.has_value());
    if (c.device) {
      EXPECT_EQ(doc["device"].keys(), (std::vector<std::string>{"id", "name"}));
      EXPECT_EQ(doc["device"]["id"].str(), config["device_id"].str());
      EXPECT_EQ(doc["device"]["name"].str(), *c.device);
    }
    // The device's credentials stay in the file that only its owner may read.
    EXPECT_EQ(r.out.find("dtok"), std::string::npos);
    EXPECT_EQ(r.out.find("PRIVATE KEY"), std::string::npos);
  }
}

TEST_F(JsonAnswers, FetchCurrentNamesTheReleaseItWrote) {
  manifest::ManifestInfo released = m_manifest;
  released.signature = "c2ln";
  release_at_backend(released);
  // A path that is not UTF-8 is named with U+FFFD in place of what is not, so the document stays valid JSON.
  const std::pair<std::string, std::string> paths[] = {
      {"./manifest.json", "./manifest.json"}, {"sub.json", "sub.json"}, {"sub\xFF.json", "sub\xEF\xBF\xBD.json"}};
  // `path` is what goes on the command line and names the file on disk; `shown` is what the
  // document may say. In the last pair the single byte FF becomes the three bytes EF BF BD, so the
  // document's name cannot be used to open that file.
  for (const auto& [path, shown] : paths) {
    SCOPED_TRACE(path);
    const JsonValue doc = answer({"--token", "tok", "-m", path, "fetch-current"});
    const manifest::ManifestInfo written = read_manifest(path);
    EXPECT_EQ(doc.keys(), (std::vector<std::string>{"ok", "manifest", "id", "version", "name"}));
    EXPECT_EQ(doc["manifest"].str(), shown);
    EXPECT_EQ(doc["id"].str(), written.id);
    EXPECT_EQ(doc["id"].str(), released.id);
    EXPECT_EQ(doc["version"].num(), written.version);
    EXPECT_EQ(doc["name"].str(), written.name);
  }
}

TEST_F(JsonAnswers, PrepareListsEveryEntryInManifestOrder) {
  box.write("image.img", std::string(5000, 'i'));
  box.write("localfs/etc/a.conf", "alpha");
  box.write("localfs/opt/b.bin", std::string(3000, 'b'));
  // A signing command that talks on its standard error, which joins the lines, away from the document.
  write_script(box, "sign.sh", "echo 'signer says hello' >&2\necho external-signature\n");
  struct Case {
    std::vector<std::string> globals;
    std::vector<std::string> args;
    // One kind for each expected entry, so the length is also the expected number of assets: the
    // two files under localfs give two "file" entries, or a single "archive" with --zip-target.
    std::vector<std::string> kinds;
  };
  const Case cases[] = {
      {{"--password", k_password}, {"-t", "image.img"}, {"rootfs"}},
      {{"--password", k_password}, {"-t", "localfs", "-f", "/"}, {"file", "file"}},
      {{"--password", k_password}, {"-t", "localfs", "--disable-compression"}, {"file", "file"}},
      {{"--password", k_password}, {"-t", "localfs", "--zip-target"}, {"archive"}},
      {{"--external-sign", (box.work() / "sign.sh").string()}, {"-t", "image.img"}, {"rootfs"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    // Each case starts from a manifest without entries, so nothing prepared by the case before can
    // show up in the assets. Version 6 has to come back unchanged: prepare does not raise it.
    manifest::ManifestInfo fresh;
    fresh.id = "01J0000000000000000000000B";
    fresh.ts = "1.5";
    fresh.version = 6;
    fresh.name = "fresh";
    write_manifest(fresh);
    std::vector<std::string> args = c.globals;
    args.push_back("prepare");
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r;
    const JsonValue doc = answer(args, &r);
    const manifest::ManifestInfo m = read_manifest();
    EXPECT_EQ(doc.keys(), (std::vector<std::string>{"ok", "manifest", "version", "signature", "assets"}));
    EXPECT_EQ(doc["manifest"].str(), "./manifest.json");
    EXPECT_EQ(doc["version"].num(), 6u);
    EXPECT_EQ(doc["signature"].str(), m.signature);
    const std::vector<std::string> payloads = payloads_of(m);
    const std::vector<std::string> names = names_of(m);
    // Both sizes are asserted before the loop, which indexes the document, the payloads and the
    // kinds with the same i.
    ASSERT_EQ(doc["assets"].size(), c.kinds.size());
    ASSERT_EQ(payloads.size(), c.kinds.size());
    for (std::size_t i = 0; i < c.kinds.size(); ++i) {
      const JsonValue& asset = doc["assets"][i];
      EXPECT_EQ(asset.keys(),
                (std::vector<std::string>{"name", "install_location", "payload", "hash", "size", "kind"}));
      EXPECT_EQ(asset["name"].str(), names[i]);
      EXPECT_EQ(asset["payload"].str(), payloads[i]);
      // Hash and size are those of the payload file that prepare left on disk, not of the input
      // named with -t.
      EXPECT_EQ(asset["hash"].str(), sha256_of(box.work() / payloads[i]));
      EXPECT_EQ(asset["size"].num(), fs::file_size(box.work() / payloads[i]));
      EXPECT_EQ(asset["kind"].str(), c.kinds[i]);
      // A root filesystem has no install location, so the member is null but still present.
      // Otherwise the entries all come from m.files, and i is an index into it too.
      if (m.rootfs) {
        EXPECT_TRUE(asset["install_location"].is_null());
      } else {
        EXPECT_EQ(asset["install_location"].str(), std::string(m.files[i].install_location));
      }
    }
    EXPECT_NE(r.err.find("Manifest amended successfully\n"), std::string::npos) << r.err;
    if (c.globals[0] == "--external-sign") {
      // The script's echo ends with a line break, which must not end up in the signature.
      EXPECT_EQ(m.signature, "external-signature");
      EXPECT_NE(r.err.find("=====\nsigner says hello\n=====\n"), std::string::npos) << r.err;
    }
  }
}

TEST_F(JsonAnswers, ReleaseNamesWhatWentUpAndWhatWasRemoved) {
  struct Case {
    const char* what;
    bool released; // the backend holds the same version: it is kept as a backup
  };
  for (const Case c : {Case{"first release", false}, Case{"backup", true}}) {
    SCOPED_TRACE(c.what);
    // Prepared anew for each case, because the release at the end of the first one removes its
    // payload files.
    m_manifest = prepared();
    sign_and_write(m_manifest);
    release_at_backend(c.released ? std::optional(m_manifest) : std::nullopt);
    // Paths and sizes are noted before the run: afterwards the files are gone and the manifest
    // holds URLs in place of the paths.
    const std::vector<std::string> payloads = payloads_of(m_manifest);
    std::vector<std::uint64_t> sizes;
    for (const auto& p : payloads)
      sizes.push_back(fs::file_size(p));
    // Drops the requests of the case before, so the count of /ota_files requests below covers this
    // run alone.
    fb.clear_requests();

    RunResult r;
    const JsonValue doc = answer({"--password", k_password, "--token", "tok", "release", "-n", "rel"}, &r);
    const manifest::ManifestInfo m = read_manifest();
    EXPECT_EQ(doc.keys(), (std::vector<std::string>{"ok", "id", "name", "version", "ts", "manifest", "backup",
                                                    "uploaded", "reused", "removed", "changes"}));
    EXPECT_EQ(doc["id"].str(), m.id);
    EXPECT_EQ(doc["name"].str(), "rel");
    EXPECT_EQ(doc["version"].num(), 4u);
    EXPECT_EQ(doc["version"].num(), m.version);
    EXPECT_EQ(doc["ts"].str(), m.ts);
    EXPECT_EQ(doc["manifest"].str(), "./manifest.json");
    if (c.released) {
      // The local manifest starts at version 3 and is released as 4, while the backup of what the
      // backend held is written as 5, above the new release. The file at the named path must carry
      // that number too.
      EXPECT_EQ(doc["backup"]["version"].num(), 5u);
      EXPECT_EQ(read_manifest(doc["backup"]["path"].str()).version, 5u);
    } else {
      EXPECT_TRUE(doc["backup"].is_null());
    }
    std::size_t uploads = 0;
    for (const auto& request : fb.requests())
      uploads += request.path() == "/ota_files" ? 1 : 0;
    const std::vector<std::string> urls = payloads_of(m);
    ASSERT_EQ(doc["uploaded"].size(), uploads);
    ASSERT_EQ(doc["uploaded"].size(), payloads.size());
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      const JsonValue& up = doc["uploaded"][i];
      EXPECT_EQ(up.keys(), (std::vector<std::string>{"name", "payload", "download_location", "hash", "size"}));
      EXPECT_EQ(up["name"].str(), names_of(m)[i]);
      EXPECT_EQ(up["payload"].str(), payloads[i]);
      EXPECT_EQ(up["download_location"].str(), urls[i]);
      // The "p-" shows that the URL came from the upload reply and not from the manifest that
      // release_at_backend served.
      EXPECT_TRUE(urls[i].starts_with("https://cdn.example/p-")) << urls[i];
      EXPECT_EQ(up["size"].num(), sizes[i]);
    }
    // The root filesystem comes first in manifest order, so index 0 is compared with m.rootfs.
    EXPECT_EQ(doc["uploaded"][0]["hash"].str(), m.rootfs->hash);
    // Every payload here is one prepare generates; each is gone.
    EXPECT_EQ(strings(doc["removed"]), payloads);
    for (const auto& p : payloads)
      EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_NE(r.err.find("Manifest uploaded successfully\n"), std::string::npos) << r.err;
  }
}

TEST_F(JsonAnswers, DryRunNamesItsPlan) {
  // Signed and written once for all cases: a dry run leaves the payloads in place, and the loop
  // still reads their sizes and hashes after each run.
  sign_and_write(m_manifest);
  const std::vector<std::string> payloads = payloads_of(m_manifest);
  struct Case {
    const char* what;
    bool released;
    std::vector<std::string> extra;
    std::optional<std::uint64_t> backup_version;
  };
  const Case cases[] = {
      {"first release", false, {}, std::nullopt},
      {"backup", true, {}, 5},
      {"no backup", true, {"--no-backup"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    release_at_backend(c.released ? std::optional(m_manifest) : std::nullopt);
    std::vector<std::string> args{"--token", "tok", "release", "--dry-run"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const JsonValue doc = answer(args);
    EXPECT_EQ(doc.keys(), (std::vector<std::string>{"ok", "dry_run", "backup", "version", "uploads", "reused", "remove",
                                                    "changes"}));
    EXPECT_TRUE(doc["dry_run"].boolean());
    if (c.backup_version) {
      // Only the version is planned; there is no "path" as in a real release's backup.
      EXPECT_EQ(doc["backup"].keys(), std::vector<std::string>{"version"});
      EXPECT_EQ(doc["backup"]["version"].num(), *c.backup_version);
    } else {
      EXPECT_TRUE(doc["backup"].is_null());
    }
    EXPECT_EQ(doc["version"]["from"].num(), 3u);
    EXPECT_EQ(doc["version"]["to"].num(), 4u);
    ASSERT_EQ(doc["uploads"].size(), payloads.size());
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      const JsonValue& up = doc["uploads"][i];
      EXPECT_EQ(up.keys(), (std::vector<std::string>{"name", "payload", "size", "hash"}));
      EXPECT_EQ(up["name"].str(), names_of(m_manifest)[i]);
      EXPECT_EQ(up["payload"].str(), payloads[i]);
      EXPECT_EQ(up["size"].num(), fs::file_size(payloads[i]));
      EXPECT_EQ(up["hash"].str(), sha256_of(payloads[i]));
    }
    EXPECT_EQ(strings(doc["remove"]), payloads);
  }
  // The requests of all three cases are still recorded here, as nothing cleared them. Nothing but
  // GET means that no run uploaded a payload or posted a release.
  for (const auto& request : fb.requests())
    EXPECT_EQ(request.method, "GET") << request.target;
}

TEST_F(JsonAnswers, ZephyrNamesTheImageItReleased) {
  box.write("app.bin", "zephyr image bytes");
  fs::create_directories(box.home() / ".corvane");
  RunResult key = run_program(box, {"/usr/bin/openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out",
                                    (box.home() / ".corvane/signing.key").string()});
  // The zephyr run below signs with this key, so a failed openssl call ends the test here and
  // shows openssl's own message.
  ASSERT_EQ(key.exit_code, 0) << key.err;
  release_at_backend(std::nullopt);
  RunResult r;
  const JsonValue doc = answer({"--token", "T", "-m", "zephyr.json", "zephyr", "-t", "app.bin", "-n", "v1"}, &r);
  const manifest::ManifestInfo m = read_manifest("zephyr.json");
  EXPECT_EQ(doc["id"].str(), m.id);
  EXPECT_EQ(doc["name"].str(), "v1");
  EXPECT_EQ(doc["version"].num(), 2u);
  EXPECT_EQ(doc["manifest"].str(), "zephyr.json");
  EXPECT_TRUE(doc["backup"].is_null());
  ASSERT_EQ(doc["uploaded"].size(), 1u);
  EXPECT_EQ(doc["uploaded"][0]["name"].str(), "app.bin");
  EXPECT_EQ(doc["uploaded"][0]["payload"].str(), "app.bin");
  EXPECT_EQ(doc["uploaded"][0]["download_location"].str(), m.rootfs->download_location);
  EXPECT_EQ(doc["uploaded"][0]["hash"].str(), sha256_of(box.work() / "app.bin"));
  // The length of "zephyr image bytes": 6 + 1 + 5 + 1 + 5 characters. The image goes up as it is,
  // so size and hash match app.bin itself.
  EXPECT_EQ(doc["uploaded"][0]["size"].num(), 18u);
  // app.bin is the user's own input and not a payload generated by prepare, so it is not listed as
  // removed.
  EXPECT_EQ(doc["removed"].size(), 0u);
  EXPECT_TRUE(r.err.starts_with("Manifest generated at: zephyr.json\n")) << r.err;
}

TEST_F(JsonAnswers, VerifyReportCarriesTheErrorOnlyWhenChecksFail) {
  sign_and_write(m_manifest);
  // The intact case has to run first, since the overwritten payload is not restored.
  for (bool tampered : {false, true}) {
    SCOPED_TRACE(tampered ? "tampered" : "intact");
    if (tampered) box.write(m_manifest.files[0].download_location, "other bytes");
    // A failed verification exits with 1 but still answers with its full report on standard
    // output, so the document is read in both cases.
    const JsonValue doc = answer({"--password", k_password, "verify"}, nullptr, tampered ? 1 : 0);
    EXPECT_EQ(doc["ok"].boolean(), !tampered);
    // files[0] is the second asset, after the root filesystem at index 0. Comparing with
    // `tampered` checks both ways: the mismatch must be reported when the bytes changed and must
    // not be when they did not.
    EXPECT_EQ(doc["assets"][1]["result"].str().starts_with("hash mismatch"), tampered);
    EXPECT_EQ(doc.has("error"), tampered);
    if (tampered) {
      EXPECT_EQ(doc["error"]["message"].str(), "the release does not verify");
      EXPECT_EQ(doc["error"]["causes"].size(), 0u);
    }
  }
}

} // namespace
} // namespace cvk::test
