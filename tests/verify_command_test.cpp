// `cvk verify` through the binary: a release checked as a device would check it.
#include "assets/compress.hpp"
#include "assets/naming.hpp"
#include "assets/zip.hpp"
#include "manifest/manifest.hpp"
#include "signing/minisign.hpp"
#include "signing/sign.hpp"
#include "util/text.hpp"

#include "support/devserver_process.hpp"
#include "support/fake_backend.hpp"
#include "support/prepared_release.hpp"
#include "support/sandbox.hpp"
#include "support/signing.hpp"
#include "support/stdout_lines.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <sys/stat.h>

namespace cvk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Binary mode keeps zip and zstd bytes as they are. A file that cannot be opened gives an empty
// string, because the stream iterators then meet the end at once.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the whole content. The temporary stream is closed at the end of the statement, so a
// read_bytes or a cvk run that follows sees the new bytes.
void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Adds nothing to the fixture; it gives these tests their suite name. The prepared manifest, the
// sandbox, the fake backend and the signing helpers are inherited.
class Verify : public PreparedRelease {};

TEST_F(Verify, AGoodReleasePassesEveryCheck) {
  sign_and_write(m_manifest);
  RunResult r = verify();
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("signature: ok (minisign Ed25519 key "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("rootfs.img: ok (" + m_manifest.rootfs->download_location), std::string::npos) << r.out;
  // This is the size after decompression, so the check has to decode the payload as well as hash
  // it.
  EXPECT_NE(r.out.find("decodes to 300003 bytes)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("app.bin: ok ("), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("tree: ok ("), std::string::npos) << r.out;
  // The payloads are rootfs.img, app.bin and tree. Together with the signature they make the four
  // checks that the failure summaries further down count.
  EXPECT_TRUE(r.out.ends_with("verified: the signature and 3 payloads hold\n")) << r.out;
  EXPECT_EQ(r.err, "");

  // The key given as config.json holds it, or on the command line, instead of the password.
  signing::SigningSettings settings;
  settings.secret_key = key_path();
  settings.password = k_password;
  // The lambda keeps what the signer prints out of the test's own output. The capture ends before
  // value() is called, so standard output is already restored if no key came back.
  const std::string public_key = [&] {
    ::testing::internal::CaptureStdout();
    auto text = signing::make_signer(settings, test::stdout_lines())->existing_public_key();
    ::testing::internal::GetCapturedStdout();
    return text.value();
  }();
  box.write("device/config.json", "{\n    \"name\": \"d\",\n    \"public_keys\": [" + json_string(public_key) + "]\n}");
  // No password is passed here or in the next run: checking needs the public half alone, and
  // key_source in the report tells where it was taken from.
  RunResult from_config = cvk({"verify", "--config", (box.work() / "device/config.json").string(), "--json"});
  EXPECT_EQ(from_config.exit_code, 0) << from_config.out << from_config.err;
  EXPECT_NE(from_config.out.find("\"key_source\":\"config\""), std::string::npos) << from_config.out;
  RunResult given = cvk({"--public-key", public_key, "verify", "--json"});
  EXPECT_EQ(given.exit_code, 0) << given.out << given.err;
  EXPECT_NE(given.out.find("\"key_source\":\"public-key\""), std::string::npos) << given.out;
}

TEST_F(Verify, JsonReportForPipelines) {
  sign_and_write(m_manifest);
  // Removed after signing, so the manifest still names the payload and its signature still holds.
  // One asset fails and the rest of the report must stay complete.
  fs::remove(m_manifest.files[0].download_location);
  RunResult r = verify({"--json"});
  EXPECT_EQ(r.exit_code, 1);
  // Standard output holds the document alone, on one line; Python reads it.
  ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  box.write("report.json", r.out);
  // A failed Python assertion ends the interpreter with a non-zero code and a traceback on
  // standard error, which the expectation below prints. The assertions also fix the asset order:
  // the rootfs first, then the files as the manifest lists them. A payload that could not be read
  // has null as its size, not 0.
  RunResult check =
      run_program(box, {find_tool("python3").string(), "-c",
                        "import json,sys; d=json.load(open(sys.argv[1])); "
                        "assert d['id']=='01J0000000000000000000000A' and d['version']==3 and d['name']=='nightly'; "
                        "assert d['signature']['result']=='ok' and len(d['signature']['key_id'])==16; "
                        "assert d['signature']['key_source']=='local-key'; "
                        "a=d['assets']; assert [x['name'] for x in a]==['rootfs.img','app.bin','tree']; "
                        "assert a[0]['result']=='ok' and a[0]['decoded_size']==300003 and a[0]['size']>0; "
                        "assert a[1]['result'].startswith('cannot be read: ') and a[1]['size'] is None; "
                        "assert a[2]['decoded_size']==10 and d['ok'] is False",
                        (box.work() / "report.json").string()});
  EXPECT_EQ(check.exit_code, 0) << check.err << r.out;
  // The failure message goes to standard error, which leaves the document on standard output
  // parseable.
  EXPECT_NE(r.err.find("Error: the release does not verify"), std::string::npos) << r.err;
}

TEST_F(Verify, TamperingIsCaughtAndNamed) {
  // Damage done in tamper is covered by the signature, so a payload check has to find it. Damage
  // done in after leaves the old signature in place: a changed manifest or signature fails the
  // signature check, a changed file fails its own payload check. Either function may be null.
  struct Case {
    std::string name;
    std::function<void(manifest::ManifestInfo&)> tamper; // before signing
    std::function<void(manifest::ManifestInfo&)> after;  // after signing
    std::string expected;                                // a line of the report
    std::vector<std::string> extra_args;
    bool conclusive = true; // devices would refuse it, whatever key they hold
  };
  // Changes one byte and keeps the file's length. The position must lie within the file.
  auto flip = [](const fs::path& path, std::size_t at) {
    std::string bytes = read_bytes(path);
    // XOR with 1 turns over the lowest bit, so the byte is certain to differ: 'b' (0x62) becomes
    // 'c' (0x63).
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    write_bytes(path, bytes);
  };
  // Records the hash of the file as it now lies on disk. Damage done before this call therefore
  // passes the hash comparison, and a later check, such as the zip's CRC, has to catch it. The
  // entry is edited as a copy and takes effect through replace.
  auto rehash = [](manifest::ManifestInfo& m, std::size_t index) {
    manifest::FileEntry e = m.files.entry(index);
    e.hash = sha256_of(e.download_location);
    m.files.replace(index, e);
  };
  // The payload's own hash cut to its first digits, or to nothing, is not its hash.
  auto cut_hash = [](std::size_t length) {
    // The length is captured by value because the returned function outlives the call that made
    // it. A SHA-256 has 64 hex digits, so 63 drops the last one alone, and 0 leaves nothing
    // between "expected " and the comma in the report.
    return [length](manifest::ManifestInfo& m) {
      manifest::FileEntry e = m.files.entry(0);
      e.hash = sha256_of(e.download_location).substr(0, length);
      m.files.replace(0, e);
    };
  };
  // The table relies on the order of the prepared manifest: files[0] is app.bin and files[1] is
  // tree. Each case breaks exactly one check, since the summary compared below always says 1 of 4.
  const Case cases[] = {
      {"a changed byte in a payload", nullptr,
       [&](manifest::ManifestInfo& m) { flip(m.files[0].download_location, 20); }, "app.bin: hash mismatch: expected "},
      {"a recorded hash that begins the payload's", cut_hash(63), nullptr, "app.bin: hash mismatch: expected "},
      {"an empty recorded hash", cut_hash(0), nullptr, "app.bin: hash mismatch: expected , got "},
      {"a truncated zstd frame",
       [&](manifest::ManifestInfo& m) {
         const std::string bytes = read_bytes(m.rootfs->download_location);
         // Cutting 8 bytes off the end leaves a valid beginning, so the fault shows when decoding
         // runs out of input.
         write_bytes(m.rootfs->download_location, bytes.substr(0, bytes.size() - 8));
         // Without the new hash the report would stop at a hash mismatch and the decoder's message
         // would not be tested.
         m.rootfs->hash = sha256_of(m.rootfs->download_location);
       },
       nullptr, "rootfs.img: not a complete zstd frame"},
      {"a zip entry with a wrong CRC",
       [&](manifest::ManifestInfo& m) {
         const std::string bytes = read_bytes(std::string(m.files[1].download_location));
         // The search works on the raw zip, so the entry's text must be stored uncompressed.
         // "bravo" becomes "cravo" while the CRC recorded in the zip remains that of "bravo".
         flip(m.files[1].download_location, bytes.find("bravo"));
         rehash(m, 1);
       },
       nullptr, "tree: the entry \"/sub/b.txt\" has CRC-32 "},
      {"a manifest field changed after signing", nullptr, [](manifest::ManifestInfo& m) { m.version = 4; },
       "signature: signature does not match key "},
      {"a wrong key id",
       nullptr,
       [](manifest::ManifestInfo& m) {
         // The manifest holds a whole minisign signature file in base64. Its second line is base64
         // again, so two layers are opened here and closed again in reverse order below.
         std::string file = signing::minisign::base64_decode(m.signature).value();
         // The first newline ends the untrusted comment; line and end then enclose the signature
         // line without its newline.
         const std::size_t line = file.find('\n') + 1;
         const std::size_t end = file.find('\n', line);
         std::string sig = signing::minisign::base64_decode(file.substr(line, end - line)).value();
         // The decoded line starts with two bytes for the algorithm, followed by the eight-byte
         // key id and the signature. Index 2 is thus the first byte of the key id, and the
         // signature itself stays untouched.
         sig[2] = static_cast<char>(sig[2] ^ 0x01);
         file.replace(line, end - line, signing::minisign::base64_encode(sig));
         m.signature = signing::minisign::base64_encode(file);
       },
       "signature: the signature was made by key ",
       {},
       false},
      {"an edited trusted comment", nullptr,
       [](manifest::ManifestInfo& m) {
         std::string file = signing::minisign::base64_decode(m.signature).value();
         const std::string prefix = "\ntrusted comment: timestamp:";
         // A digit is put in front of the timestamp, so 42 would become 142. The signature over
         // the manifest still holds; the second one, which covers the trusted comment, does not.
         file.insert(file.find(prefix) + prefix.size(), "1");
         m.signature = signing::minisign::base64_encode(file);
       },
       "signature: the trusted comment's signature does not match key "},
      {"a missing payload", nullptr, [](manifest::ManifestInfo& m) { fs::remove(m.files[0].download_location); },
       "app.bin: cannot be read: \"" + (box.work() / "tree-src/app.bin.corvanezstd").string() +
           "\": No such file or directory (os error 2)"},
      {"a payload that is a FIFO", nullptr,
       [](manifest::ManifestInfo& m) {
         // mkfifo fails on a path that exists, so the payload has to go first. A plain open of a
         // FIFO for reading waits for a writer, so this case would hang if verify opened it that
         // way.
         fs::remove(m.files[0].download_location);
         ASSERT_EQ(::mkfifo(std::string(m.files[0].download_location).c_str(), 0600), 0);
       },
       "app.bin: cannot be read: \""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a newly prepared release. Damage left over from an earlier case would
    // raise the number of failed checks above one.
    manifest::ManifestInfo m = prepared();
    if (c.tamper) c.tamper(m);
    sign_and_write(m);
    if (c.after) {
      c.after(m);
      // Writes the manifest without signing it again, so the edited fields stand beside the
      // earlier signature. Where after touched a file alone, the manifest's content is unchanged.
      write_manifest(m);
    }
    std::vector<std::string> args = c.extra_args;
    args.insert(args.end(), {"--password", k_password, "verify"});
    RunResult r = cvk(args);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    // The leading newline ties the text to the start of a line. It is compared as a beginning,
    // since hashes, key ids and system messages may follow.
    EXPECT_NE(r.out.find("\n" + c.expected), std::string::npos) << r.out;
    // A signature that names another key than the local one may be what devices hold.
    EXPECT_TRUE(r.out.ends_with(c.conclusive
                                    ? "not verified: 1 of 4 checks failed; devices would refuse this release\n"
                                    : "not verified: 1 of 4 checks failed (the signature was checked with a key "
                                      "devices may not hold; --config checks it with the key devices hold)\n"))
        << r.out;
    // A FIFO left at this path could block the next plain open, including one made while the
    // release is prepared again after the loop.
    if (fs::is_fifo(m.files[0].download_location)) fs::remove(m.files[0].download_location);
  }

  // A signature made by another key.
  RunResult other = cvk({"--password", k_password, "-s", (box.work() / "other.key").string(), "keygen"});
  // The second key has a path of its own, so the local key that verify() uses stays as it was.
  ASSERT_EQ(other.exit_code, 0) << other.err;
  manifest::ManifestInfo m = prepared();
  // Unlike the case with the altered key id, this signature is sound in itself: it comes from a
  // real second key, and verify must tell the two keys apart.
  sign_and_write(m, box.work() / "other.key");
  RunResult r = verify();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("signature: the signature was made by key "), std::string::npos) << r.out;
}

// A signature that could not be checked is not one that devices refuse: the summary says which it is, and the
// command fails either way.
TEST_F(Verify, UncheckedSignatureIsToldApartFromARefusedOne) {
  sign_and_write(m_manifest);
  // The payload checks need no key, so they still run and are counted as holding when the
  // signature cannot be judged.
  const std::string unchecked = "not verified: the signature could not be checked; 3 payloads hold\n";
  const struct {
    std::string name;
    std::vector<std::string> args;
    std::string signature_line;
  } cases[] = {
      {"an unsupported key form",
       {"--public-key", "rsa:AAAAB3NzaC1yc2E", "verify"},
       "signature: cannot be checked: the public key is neither a minisign key nor an \"ecdsa:\" P-256 key"},
      {"a wrong password", {"--password", "wrong", "verify"}, "signature: cannot be checked: invalid private key"},
      {"no key",
       {"--password", k_password, "-s", "missing.key", "verify"},
       "signature: cannot be checked: invalid private key at supplied path: \""},
  };
  // The three causes differ in the signature line and must end in the same summary.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = cvk(c.args);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.out.find("\n" + c.signature_line), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with(unchecked)) << r.out;
  }
  // A payload check that fails is still one that devices would refuse.
  fs::remove(m_manifest.files[0].download_location);
  // The count is now out of 3, not 4, because a signature that could not be checked is not counted
  // as a check. The missing payload is reason enough for a refusal, whatever the key.
  RunResult r = cvk({"--public-key", "rsa:AAAAB3NzaC1yc2E", "verify"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.out.ends_with("not verified: the signature could not be checked, and 1 of 3 payload checks failed; "
                              "devices would refuse this release\n"))
      << r.out;
}

// A compressed payload whose asset was rebuilt after prepare holds the old build: intact, so devices would
// take it, yet not what the asset now is.
TEST_F(Verify, PayloadOlderThanItsAssetIsNamed) {
  sign_and_write(m_manifest);
  const fs::path asset = box.work() / "tree-src/app.bin";
  // The new time is counted from the payload's own time, not from the clock, so the result does
  // not depend on how fast the test runs or on how finely the file system keeps time.
  const auto later = fs::last_write_time(asset.string() + ".corvanezstd") + std::chrono::seconds(5);
  // The asset's content is not touched: the time stamp alone makes the payload count as outdated.
  fs::last_write_time(asset, later);
  RunResult r = verify();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("\napp.bin: \"" + asset.string() + "\" changed after it was prepared: run prepare again\n"),
            std::string::npos)
      << r.out;
  // The summary ends without the words about devices refusing the release, because the payload
  // still matches its recorded hash.
  EXPECT_TRUE(r.out.ends_with("not verified: 1 of 4 checks failed\n")) << r.out;
}

TEST_F(Verify, ReleasedPayloadsAreDownloaded) {
  // A released manifest whose payloads live at URLs: served, missing (404), and changed. They are downloaded at
  // once and the first comes last, yet the lines follow the manifest.
  manifest::ManifestInfo m = prepared();
  // The image and the local path are read before the locations are replaced by URLs; afterwards
  // the manifest no longer says where the files lie.
  const std::string image = box.read(m.rootfs->download_location);
  const std::string local_copy(m.files[0].download_location);
  fb.on("GET", "/cdn/rootfs.img.corvanezstd", Reply{.status = 200, .body = image, .delay = 300ms});
  // The download itself succeeds with status 200, so the hash comparison has to reject the body.
  fb.on("GET", "/cdn/app.bin.corvanezstd", Reply{200, "changed in transit"});
  m.rootfs->download_location = fb.url() + "/cdn/rootfs.img.corvanezstd";
  m.files.set_download_location(0, fb.url() + "/cdn/app.bin.corvanezstd");
  m.files.set_download_location(1, fb.url() + "/cdn/missing.zip");
  // Devices download payloads; a released location that is no http(s) URL, or one without a host, names nothing
  // they can fetch, even when a file of that name with the right hash lies here.
  m.files.push_back({"local", "/opt/local", local_copy, sha256_of(local_copy), {}, {}, {}});
  m.files.push_back({"file-url", "/opt/file", "file://" + local_copy, sha256_of(local_copy), {}, {}, {}});
  m.files.push_back({"no-host", "/opt/host", "https://" + local_copy, sha256_of(local_copy), {}, {}, {}});
  sign_and_write(m);
  // Served after signing, so that the document carries the signature over the URLs set above.
  fb.on("GET", "/releases/latest_manifest", Reply{200, manifest::manifest_to_compact_json(m).value()});
  fs::remove("manifest.json");
  box.write("manifest.json", "{}"); // the local manifest is not read with --released

  RunResult r = cvk({"--token", "tok", "--password", k_password, "-t", "stable", "verify", "--released"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.out.find("rootfs.img: ok (" + fb.url() + "/cdn/rootfs.img.corvanezstd, "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("app.bin: hash mismatch: expected "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("tree: cannot be downloaded: " + fb.url() + "/cdn/missing.zip: status code 404"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nlocal: not a download URL\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nfile-url: not a download URL\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nno-host: not a download URL\n"), std::string::npos) << r.out;
  // find returns the largest value when a text is missing, which would satisfy a less-than on the
  // right-hand side. The expectations above have already shown that each of these lines is there.
  EXPECT_LT(r.out.find("rootfs.img: "), r.out.find("app.bin: ")) << r.out;
  EXPECT_LT(r.out.find("app.bin: "), r.out.find("tree: ")) << r.out;
  EXPECT_LT(r.out.find("tree: "), r.out.find("\nlocal: ")) << r.out; // known at once, shown in its place
  bool asked_for_release = false;
  // The fake backend serves the manifest and the payloads alike, so this loop shows that verifying
  // a release sends nothing but GET requests to it.
  for (const auto& request : fb.requests()) {
    EXPECT_EQ(request.method, "GET");
    if (request.path() == "/releases/latest_manifest") {
      asked_for_release = true;
      EXPECT_EQ(request.query(), "tags=stable");
    }
  }
  EXPECT_TRUE(asked_for_release);
}

TEST_F(Verify, DownloadsCarryTheTokenOnlyToTheBackend) {
  // A second server with its own address stands for a foreign host, and its request log is kept
  // apart from the backend's.
  FakeBackend cdn;
  manifest::ManifestInfo m;
  m.name = "n";
  // Both entries use the same payload and hash, so the host in the URL is the one difference that
  // can decide about the token.
  const std::string app = compressed("x.bin", "x");
  cdn.on("GET", "/x.bin.corvanezstd", Reply{200, read_bytes(app)});
  fb.on("GET", "/x.bin.corvanezstd", Reply{200, read_bytes(app)});
  m.files.push_back({"elsewhere", "/x", cdn.url() + "/x.bin.corvanezstd", sha256_of(app), {}, {}, {}});
  m.files.push_back({"backend", "/x", fb.url() + "/x.bin.corvanezstd", sha256_of(app), {}, {}, {}});
  sign_and_write(m);
  // Run without --released: a local manifest that names URLs has its payloads downloaded as well.
  RunResult r = cvk({"--token", "secret-token", "--password", k_password, "verify"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // The size is asserted, not merely expected, because the next line reads the first request and
  // must not run on an empty list.
  ASSERT_EQ(cdn.requests().size(), 1u);
  EXPECT_FALSE(cdn.requests()[0].has_header("Authorization"));
  ASSERT_EQ(fb.requests().size(), 1u);
  EXPECT_EQ(fb.requests()[0].header("Authorization"), "Bearer secret-token");
}

// Against the development server: releases signed remotely and with a Zephyr key verify as released.
class VerifyAgainstDevServer : public ::testing::Test {
protected:
  // GTEST_SKIP returns from SetUp and the test body is then not run, so server is not used while
  // it is empty.
  void SetUp() override {
    if (devserver_binary().empty()) GTEST_SKIP() << "cvk-devserver is not built";
    server.emplace(box.root() / "data", "devtoken");
  }
  // The environment supplies the address and the token the server was started with, so the steps
  // need neither on the command line. TMPDIR keeps temporary files inside the sandbox.
  RunResult cvk(std::vector<std::string> args) {
    RunOptions options;
    options.env = {{"CORVANE_BACKEND", server->url()}, {"CORVANE_TOKEN", "devtoken"}, {"TMPDIR", box.root().string()}};
    return run_cvk(box, args, options);
  }
  // Members are destroyed in reverse order, so the server goes before the sandbox that holds its
  // data directory. Swapping the two declarations would reverse that.
  Sandbox box;
  std::optional<DevServerProcess> server;
};

// The steps build on each other: a remotely signed release under the tag main, then a Zephyr
// release under its own tag, then checks that pair releases with keys that did not sign them. Both
// releases have to stay on the server until the end.
TEST_F(VerifyAgainstDevServer, RemoteAndZephyrReleasesVerify) {
  // Remote signing: the backend's key checks the release, read with GET only.
  box.write("tree/etc/app.conf", "key=value\n");
  box.write("tree/opt/app/run.sh", "#!/bin/sh\necho hi\n");
  // The first element spells out its type so that the bare lists after it are read as string
  // vectors too. Each step is a copy, which lets the common options be put before the subcommand:
  // {"release"} becomes --signing-method remote -t main release.
  for (std::vector<std::string> step :
       {std::vector<std::string>{"init", "-p", "/data"}, {"prepare", "-t", "tree"}, {"release"}}) {
    step.insert(step.begin(), {"--signing-method", "remote", "-t", "main"});
    RunResult r = cvk(step);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }
  RunResult released = cvk({"--signing-method", "remote", "-t", "main", "verify", "--released"});
  EXPECT_EQ(released.exit_code, 0) << released.out << released.err;
  EXPECT_NE(released.out.find("signature: ok (ECDSA P-256 key "), std::string::npos) << released.out;
  // The key came from the backend that serves the release: the summary says so and points to the device's key.
  EXPECT_NE(released.out.find("verified: the signature and 2 payloads hold (the signature was checked with the key "
                              "the backend serves now; --config checks it with the key devices hold)\n"),
            std::string::npos)
      << released.out;
  RunResult released_json = cvk({"--signing-method", "remote", "-t", "main", "verify", "--released", "--json"});
  EXPECT_NE(released_json.out.find("\"key_source\":\"backend\""), std::string::npos) << released_json.out;
  // The released local manifest names URLs: its payloads are downloaded too.
  RunResult local = cvk({"--signing-method", "remote", "verify"});
  EXPECT_EQ(local.exit_code, 0) << local.out << local.err;

  // Zephyr: an image signed with a P-256 key through openssl; the default method checks it with the key's
  // public half.
  fs::create_directories(box.home() / ".corvane");
  // openssl does not create directories, hence the line above. The key goes to the path that the
  // zephyr and verify runs below use without being given -s.
  RunResult key = run_program(box, {find_tool("openssl").string(), "ecparam", "-name", "prime256v1", "-genkey",
                                    "-noout", "-out", (box.home() / ".corvane/signing.key").string()});
  ASSERT_EQ(key.exit_code, 0) << key.err;
  // The content is arbitrary filler; the image is hashed and uploaded as plain bytes.
  box.write("build/zephyr.signed.bin", std::string(4096, 'z'));
  // A separate manifest name and tag keep this release from colliding with manifest.json and the
  // main release, which is checked again below.
  RunResult zephyr = cvk({"-t", "zephyr", "-m", "zephyr.json", "zephyr", "-t", "build/zephyr.signed.bin"});
  ASSERT_EQ(zephyr.exit_code, 0) << zephyr.out << zephyr.err;
  RunResult checked = cvk({"-t", "zephyr", "-m", "zephyr.json", "verify", "--released"});
  EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
  EXPECT_NE(checked.out.find("zephyr.signed.bin: ok ("), std::string::npos) << checked.out;
  // The sentence ends right after "hold", without the remark about the key the backend serves,
  // since the key here is the local Zephyr one.
  EXPECT_NE(checked.out.find("verified: the signature and 1 payload hold\n"), std::string::npos) << checked.out;
  RunResult checked_json = cvk({"-t", "zephyr", "-m", "zephyr.json", "verify", "--released", "--json"});
  EXPECT_NE(checked_json.out.find("\"key_source\":\"zephyr-key\""), std::string::npos) << checked_json.out;

  // The remote key does not check the Zephyr release, and says so.
  RunResult wrong_key = cvk({"--signing-method", "remote", "-t", "zephyr", "verify", "--released"});
  EXPECT_EQ(wrong_key.exit_code, 1);
  EXPECT_NE(wrong_key.out.find("signature: signature does not match key "), std::string::npos) << wrong_key.out;

  // The remote release checked without its method while a Zephyr key is there: the Zephyr key does not take the
  // signature, the backend's does.
  RunResult forgotten = cvk({"-t", "main", "verify", "--released", "--json"});
  // Success shows that a mismatch with the first key tried is not final, and key_source names the
  // key that took the signature in the end.
  EXPECT_EQ(forgotten.exit_code, 0) << forgotten.out << forgotten.err;
  EXPECT_NE(forgotten.out.find("\"key_source\":\"backend\""), std::string::npos) << forgotten.out;

  // Neither key verify tried takes it: each is named, and neither is called the key devices hold.
  const fs::path other = box.work() / "other.key";
  // A third key, which signed neither release and is not the one the backend serves.
  ASSERT_EQ(run_program(box, {find_tool("openssl").string(), "ecparam", "-name", "prime256v1", "-genkey", "-noout",
                              "-out", other.string()})
                .exit_code,
            0);
  // The release under this tag was signed with the key in signing.key. Giving -s puts the
  // unrelated key in its place, so this key and the backend's must both fail.
  RunResult guessed = cvk({"-s", other.string(), "-t", "zephyr", "verify", "--released"});
  EXPECT_EQ(guessed.exit_code, 1);
  EXPECT_TRUE(guessed.out.starts_with("signature: signature does not match key ")) << guessed.out;
  // Both attempts stand on a single signature line, joined by a semicolon, with the local key
  // first. The newline expected after the backend's remark shows that no further key follows.
  EXPECT_NE(
      guessed.out.find(" (checked with the Zephyr key \"" + other.string() + "\"); signature does not match key "),
      std::string::npos)
      << guessed.out;
  EXPECT_NE(guessed.out.find(" (checked with the key the backend serves now)\n"), std::string::npos) << guessed.out;
  // Two keys were tried, yet they count as one signature check; the second of the two checks is
  // the single payload, which holds.
  EXPECT_TRUE(guessed.out.ends_with("not verified: 1 of 2 checks failed (the signature was checked with a key devices "
                                    "may not hold; --config checks it with the key devices hold)\n"))
      << guessed.out;
}

} // namespace
} // namespace cvk::test
