/*
 * Runs prepare on image files, directory trees and zip archives inside a sandbox and checks the
 * rewritten manifest, the payloads on disk and the printed lines. The fixture seeds a manifest
 * with old assets, scripts and a signature, so a test sees both what prepare keeps and what it
 * must replace. The signer script leaves the text it was given in signed.txt, and
 * expect_kept_and_signed rebuilds that text from the finished manifest to compare the two. Payload
 * hashes are checked against sha256sum and archives against unzip, independently of the program's
 * own code. Two tests call the prepare functions in-process, for inputs the command line does not
 * offer.
 */
#include "assets/walk.hpp"
#include "commands/prepare.hpp"

#include "arguments/cli.hpp"
#include "manifest/manifest.hpp"

#include "support/sandbox.hpp"
#include "support/stdout_lines.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace cvk::assets {
namespace {

namespace fs = std::filesystem;

// End to end through the binary. The signer is a tiny script that keeps the text it was asked to sign and
// answers with a signature derived from its length.
class PrepareCommand : public ::testing::Test {
protected:
  // Both rootfs and files are filled, so a run that sets one of them also shows that the other's
  // old entry is dropped.
  static constexpr const char* k_initial_manifest = R"({
  "comment": "kept",
  "id": "01HZZZZZZZZZZZZZZZZZZZZZZZ",
  "ts": "1700000000.5",
  "version": 7,
  "name": "release-name",
  "signature": "old-signature",
  "pre_install": null,
  "post_install": "/old/post.sh",
  "post_reboot": "/old/reboot.sh",
  "rootfs": {"name": "old.img", "download_location": "old.img.corvanezstd", "hash": "00", "pre_install": null, "post_install": null},
  "files": [{"name": "old", "install_location": "./old", "download_location": "old", "hash": "11", "pre_install": null, "post_install": null}],
  "status": "Pass",
  "path": null
})";

  // The manifest goes into the working directory, while the script lies in the sandbox root,
  // outside the trees that the tests hand to prepare.
  void SetUp() override {
    box.write("manifest.json", k_initial_manifest);
    fs::path script = box.root() / "sign.sh";
    // The blanks around the answer are deliberate: for a text of 120 bytes the script prints "
    // sig-120  " and the manifest must hold "sig-120". The text is written with printf '%s', which
    // adds no newline, so the size of signed.txt equals the count from wc -c.
    box.write(script, "#!/bin/sh\nprintf '%s' \"$1\" > \"$(dirname \"$0\")/signed.txt\"\n"
                      "printf '  sig-%s  \\n' \"$(printf '%s' \"$1\" | wc -c)\"\n");
    fs::permissions(script, fs::perms::owner_all);
  }

  // The global options have to come before the subcommand, so they are put in front of the test's
  // arguments: {"-t", "localfs"} becomes "--signing-method external --external-sign <script>
  // prepare -t localfs".
  test::RunResult run_prepare(std::vector<std::string> args) {
    args.insert(args.begin(),
                {"--signing-method", "external", "--external-sign", (box.root() / "sign.sh").string(), "prepare"});
    return test::run_cvk(box, args);
  }

  // A fatal assertion cannot be used in a function that returns a value. A manifest that does not
  // parse is therefore recorded as a failure and an empty one is returned, on which the caller's
  // checks go on.
  manifest::ManifestInfo read_manifest() {
    Result<manifest::ManifestInfo> m = manifest::manifest_from_json(box.read("manifest.json"));
    EXPECT_TRUE(m) << (m ? "" : m.error().message());
    return m ? *m : manifest::ManifestInfo{};
  }

  // The path is taken relative to the sandbox's working directory, like the manifest's download
  // locations. The first 64 characters of the output are the hex digest; the file name follows
  // them.
  std::string sha256(const fs::path& relative) {
    test::RunResult r = test::run_program(box, {"/usr/bin/sha256sum", "-b", relative.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out.substr(0, 64);
  }

  // The kept fields survive and the signature is the signer's answer over the canonical text.
  void expect_kept_and_signed(const manifest::ManifestInfo& m) {
    EXPECT_EQ(m.comment, "kept");
    EXPECT_EQ(m.id, "01HZZZZZZZZZZZZZZZZZZZZZZZ");
    EXPECT_EQ(m.ts, "1700000000.5");
    EXPECT_EQ(m.version, 7u);
    EXPECT_EQ(m.name, "release-name");
    EXPECT_EQ(m.status, manifest::UpdateStatus::Pass);
    // Each signer call overwrites signed.txt, so this check must follow the run that produced `m`,
    // before prepare runs again.
    std::string signed_text = box.read(box.root() / "signed.txt");
    EXPECT_EQ(m.signature, "sig-" + std::to_string(signed_text.size()));
    // The signed text leaves out the signature itself, the status, the path and the download
    // locations. They are cleared in a copy, and the rest must match byte for byte, including the
    // kept comment.
    manifest::ManifestInfo canonical = m;
    canonical.signature.clear();
    canonical.status.reset();
    canonical.path.reset();
    if (canonical.rootfs) canonical.rootfs->download_location.clear();
    for (std::size_t i = 0; i < m.files.size(); ++i)
      canonical.files.set_download_location(i, "");
    EXPECT_EQ(signed_text, manifest::manifest_to_compact_json(canonical).value());
  }

  test::Sandbox box;
};

// A single file becomes the rootfs entry and the list of files is emptied. The second run starts
// from the manifest that the first one wrote.
TEST_F(PrepareCommand, FileTargetCompressedThenUncompressed) {
  box.write("build/rootfs.img", std::string(200000, 'r') + "tail");
  test::RunResult r = run_prepare({"-t", "build/rootfs.img", "--pre-install", "/opt/pre.sh"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // Only the beginning and the end are fixed, which leaves room for what signing prints in
  // between.
  EXPECT_TRUE(r.out.starts_with("Read manifest at ./manifest.json\nProcessed file build/rootfs.img\n")) << r.out;
  EXPECT_TRUE(r.out.ends_with("\nManifest amended successfully\n")) << r.out;
  manifest::ManifestInfo m = read_manifest();
  ASSERT_TRUE(m.rootfs);
  EXPECT_EQ(m.rootfs->name, "rootfs.img");
  EXPECT_EQ(m.rootfs->download_location, "build/rootfs.img.corvanezstd");
  // The hash covers the compressed payload, the file named by download_location, and not the
  // source image.
  EXPECT_EQ(m.rootfs->hash, sha256("build/rootfs.img.corvanezstd"));
  // The script given with --pre-install belongs to the manifest as a whole and is not copied into
  // the entry.
  EXPECT_FALSE(m.rootfs->pre_install || m.rootfs->post_install);
  EXPECT_TRUE(m.files.empty());
  EXPECT_EQ(m.pre_install, "/opt/pre.sh");
  EXPECT_FALSE(m.post_install) << "a script of an earlier prepare is not kept";
  EXPECT_FALSE(m.post_reboot);
  expect_kept_and_signed(m);

  // Without this removal the payload of the first run would still be there, and the check below
  // could not show that the second run makes none.
  fs::remove(box.work() / "build/rootfs.img.corvanezstd");
  r = run_prepare({"-t", "build/rootfs.img", "--disable-compression"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  m = read_manifest();
  ASSERT_TRUE(m.rootfs);
  EXPECT_EQ(m.rootfs->download_location, "build/rootfs.img");
  EXPECT_EQ(m.rootfs->hash, sha256("build/rootfs.img"));
  EXPECT_FALSE(fs::exists(box.work() / "build/rootfs.img.corvanezstd"));
  // This run was given no script, so the one set by the first run must be gone.
  EXPECT_FALSE(m.pre_install);
  expect_kept_and_signed(m);
}

TEST_F(PrepareCommand, TreeTargetTwiceGivesTheSameEntries) {
  box.write("localfs/etc/config", "key=value\n");
  box.write("localfs/opt/app/run.sh", "#!/bin/sh\n");
  // Only the last extension marks a payload. This name ends in .txt and counts as an asset, while
  // stale.corvanezstd is left out, so the four files give three entries.
  box.write("localfs/notes.corvanezstd.txt", "not a payload");
  box.write("localfs/stale.corvanezstd", "a payload of an earlier run");

  manifest::FileEntries first;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    test::RunResult r = run_prepare({"-t", "localfs", "--post-install", "/opt/post.sh"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    manifest::ManifestInfo m = read_manifest();
    EXPECT_FALSE(m.rootfs);
    EXPECT_EQ(m.post_install, "/opt/post.sh");
    ASSERT_EQ(m.files.size(), 3u);
    // The walk is taken after the run, when the tree also holds fresh payloads, so those are
    // passed over below. The index `i` moves on only for assets, which ties the entries to the
    // order of the walk.
    std::vector<fs::path> walk = walk_target_tree(box.work() / "localfs").value().paths();
    std::size_t i = 0;
    std::string processed;
    for (const fs::path& p : walk) {
      std::string rel = fs::relative(p, box.work() / "localfs").string();
      if (p.extension() == ".corvanezstd") continue;
      // For localfs/etc/config the entry is named config, is installed at ./etc/config and is
      // downloaded from localfs/etc/config.corvanezstd.
      const manifest::EntryView e = m.files[i++];
      EXPECT_EQ(e.name, p.filename().string());
      EXPECT_EQ(e.install_location, fs::path("./" + rel));
      EXPECT_EQ(e.download_location, "localfs/" + rel + ".corvanezstd");
      EXPECT_EQ(e.hash, sha256(e.download_location));
      EXPECT_FALSE(e.file_type || e.pre_install || e.post_install);
      processed += "Processed file localfs/" + rel + "\n";
    }
    EXPECT_NE(r.out.find(processed), std::string::npos) << r.out;
    expect_kept_and_signed(m);
    // On the second run the payloads of the first lie beside their sources and must not become
    // assets. The comparison includes the hashes, so compressing the same bytes again has to give
    // the same payload.
    if (run == 0) {
      first = m.files;
    } else {
      EXPECT_EQ(m.files, first);
    }
  }
}

// A base path with or without a trailing slash gives the same location, and so does a target
// written as "localfs/".
TEST_F(PrepareCommand, InstallLocationsFollowTheBasePath) {
  box.write("localfs/etc/config", "c");
  const struct {
    std::string base;
    fs::path location;
  } cases[] = {{"/", "/etc/config"}, {"/opt/app", "/opt/app/etc/config"}, {"/opt/app/", "/opt/app/etc/config"}};
  for (const auto& c : cases) {
    test::RunResult r = run_prepare({"-t", "localfs/", "-f", c.base, "--disable-compression"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    manifest::ManifestInfo m = read_manifest();
    ASSERT_EQ(m.files.size(), 1u);
    EXPECT_EQ(m.files[0].install_location, c.location) << c.base;
    EXPECT_EQ(m.files[0].download_location, "localfs/etc/config");
  }
}

TEST_F(PrepareCommand, EmptyBasePathInProcess) {
  // The Zephyr sequence passes an empty base, which the command line cannot express.
  box.write("localfs/etc/config", "c");
  arguments::Cli cli;
  cli.signing_method = "external";
  cli.external_sign = (box.root() / "sign.sh").string();
  // The path is absolute because prepare runs here in the test's own process, whose working
  // directory is not the sandbox.
  cli.manifest_path = box.work() / "manifest.json";
  arguments::PrepareCmds cmds;
  cmds.target = box.work() / "localfs";
  cmds.file_base_path = "";
  cmds.disable_compression = true;
  cli.command = cmds;
  ::testing::internal::CaptureStdout();
  Status done = commands::prepare(cli, cmds);
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(done) << done.error().message();
  manifest::ManifestInfo m = read_manifest();
  ASSERT_EQ(m.files.size(), 1u);
  // With an empty base the location is the bare relative path, without the "./" of a run that
  // names no base.
  EXPECT_EQ(m.files[0].install_location, fs::path("etc/config"));

  cmds.zip_target = true;
  ::testing::internal::CaptureStdout();
  done = commands::prepare(cli, cmds);
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(done) << done.error().message();
  m = read_manifest();
  ASSERT_EQ(m.files.size(), 1u);
  // An archive is installed at the base path itself, so an empty base leaves the location empty.
  EXPECT_EQ(m.files[0].install_location, fs::path(""));
}

// The tree is one asset: the entry takes the directory's name, and the archive lies beside the
// tree, not in it.
TEST_F(PrepareCommand, ZipTargetListsTheArchiveAlone) {
  box.write("localfs/etc/config", "key=value\n");
  box.write("localfs/opt/app/run.sh", "#!/bin/sh\n");
  test::RunResult r = run_prepare({"-t", "localfs", "--zip-target"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("Processed file"), std::string::npos) << r.out;
  manifest::ManifestInfo m = read_manifest();
  EXPECT_FALSE(m.rootfs);
  ASSERT_EQ(m.files.size(), 1u);
  const manifest::EntryView e = m.files[0];
  EXPECT_EQ(e.name, "localfs");
  EXPECT_EQ(e.install_location, fs::path("./"));
  EXPECT_EQ(e.download_location, "localfs.zip");
  EXPECT_EQ(e.hash, sha256("localfs.zip"));
  // Entries of an uncompressed or compressed tree carry no file type; this value marks the
  // download as an archive.
  EXPECT_EQ(e.file_type, "archive");
  EXPECT_FALSE(fs::exists(box.work() / "localfs/etc/config.corvanezstd"));
  test::RunResult check = test::run_program(box, {"/usr/bin/unzip", "-t", "localfs.zip"});
  EXPECT_EQ(check.exit_code, 0) << check.out;
  expect_kept_and_signed(m);
}

TEST_F(PrepareCommand, FailuresLeaveTheManifestUnchanged) {
  box.write("image.zip", "an image that happens to end in .zip");
  box.write("bad/ok", "fine");
  // The byte 0xFF occurs in no valid UTF-8 text, yet the file system accepts it in a name.
  box.write("bad/name\xff", "invalid UTF-8 in its name");
  const struct {
    std::vector<std::string> args;
    std::string in_error;
    std::string out;
  } cases[] = {
      {{"-t", "missing"},
       "Error: \"missing\": No such file or directory (os error 2)\n",
       "Read manifest at ./manifest.json\n"},
      {{"-t", "image.zip", "--zip-target"}, "--zip-target", "Read manifest at ./manifest.json\n"},
      // Named, and found before any payload is made (the name is shown with U+FFFD for the byte).
      {{"-t", "bad"},
       "Error: \"bad/name\xEF\xBF\xBD\": path contains invalid UTF-8 characters\n",
       "Read manifest at ./manifest.json\n"},
      {{"-t", "bad", "--zip-target", "--file-base-path", "/opt/\xFE"},
       "Error: --file-base-path \"/opt/\xEF\xBF\xBD\": path contains invalid UTF-8 characters\n",
       "Read manifest at ./manifest.json\n"},
  };
  // The last case still targets the tree with the invalid name, but its error must be about the
  // base path. The expected error is searched for, not compared whole, so a case may give just a
  // fragment.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    test::RunResult r = run_prepare(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(c.in_error), std::string::npos) << r.err;
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out);
    }
    EXPECT_EQ(box.read("manifest.json"), k_initial_manifest);
  }
  // The target already ends in .zip, so this shows that the refused run did not write over it.
  EXPECT_EQ(box.read("image.zip"), "an image that happens to end in .zip");
  EXPECT_FALSE(fs::exists(box.work() / "image.zip.corvanezstd"));
  // The name bad/ok is valid, so a missing payload for it shows that names are checked before
  // anything is compressed.
  EXPECT_FALSE(fs::exists(box.work() / "bad/ok.corvanezstd"));
  EXPECT_FALSE(fs::exists(box.work() / "bad.zip"));

  // This case needs the manifest gone, so it stands after the table, whose checks read it.
  fs::remove(box.work() / "manifest.json");
  box.write("fw.bin", "x");
  test::RunResult r = run_prepare({"-t", "fw.bin"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: ERR: invalid manifest\n\nCaused by:\n    \"./manifest.json\": No such file or directory (os "
                   "error 2)\n");
  EXPECT_FALSE(fs::exists(box.work() / "fw.bin.corvanezstd")) << "the target is not touched";
}

// The old rootfs and files entries are cleared although nothing replaces them, and the signer
// still runs over the empty list.
TEST_F(PrepareCommand, EmptyTreeGivesASignedManifestWithoutAssets) {
  fs::create_directories(box.work() / "empty");
  test::RunResult r = run_prepare({"-t", "empty"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  manifest::ManifestInfo m = read_manifest();
  EXPECT_FALSE(m.rootfs);
  EXPECT_TRUE(m.files.empty());
  expect_kept_and_signed(m);
}

// In the Zephyr sequence prepare compresses nothing and signs through openssl.
// Runs in-process with HOME moved into the sandbox, which holds the signing key.
TEST(PrepareZephyr, ImageUncompressedAndSignedWithOpenssl) {
  test::Sandbox box;
  fs::path image = box.write("build/zephyr.signed.bin", std::string(50000, 'z'));
  box.write("manifest.json", R"({"id": "", "ts": "1.2", "version": 1, "name": "default", "signature": "",
    "files": [{"name": "old", "install_location": "./old", "download_location": "old", "hash": "11"}]})");
  fs::create_directories(box.home() / ".corvane");
  // The key is on the P-256 curve, which fixes the length of the signature checked at the end.
  test::RunResult key = test::run_program(box, {"/usr/bin/openssl", "ecparam", "-name", "prime256v1", "-genkey",
                                                "-noout", "-out", (box.home() / ".corvane/signing.key").string()});
  ASSERT_EQ(key.exit_code, 0) << key.err;
  const char* old_home = std::getenv("HOME");
  // The value is copied because setenv may invalidate the pointer that getenv returned. The
  // pointer itself is only tested for null later, to tell an unset HOME from an empty one.
  std::string saved_home = old_home != nullptr ? old_home : "";
  ::setenv("HOME", box.home().c_str(), 1);

  // What the zephyr command hands to prepare: its own record, no compression, the openssl signer.
  arguments::PrepareCmds cmds;
  cmds.target = image;
  cmds.file_base_path = "";
  ::testing::internal::CaptureStdout();
  // HOME must still point into the sandbox during this call, since no key path is given to the
  // signer.
  auto done = commands::prepare_manifest(box.work() / "manifest.json", cmds, Compression::off,
                                         *signing::make_zephyr_signer(std::nullopt, test::stdout_lines()),
                                         test::stdout_lines());
  std::string out = ::testing::internal::GetCapturedStdout();
  // HOME is restored before the first fatal assertion on the result; a failure there returns at
  // once and would leave later tests in this process with the sandbox's HOME.
  if (old_home != nullptr) {
    ::setenv("HOME", saved_home.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  ASSERT_TRUE(done) << done.error().message() << "\n" << out;

  manifest::ManifestInfo m = manifest::manifest_from_json(box.read("manifest.json")).value();
  ASSERT_TRUE(m.rootfs);
  EXPECT_EQ(m.rootfs->name, "zephyr.signed.bin");
  // The target was given as a full path, and the download location repeats it unchanged.
  EXPECT_EQ(m.rootfs->download_location, image.string());
  test::RunResult sum = test::run_program(box, {"/usr/bin/sha256sum", image.string()});
  EXPECT_EQ(m.rootfs->hash, sum.out.substr(0, 64));
  EXPECT_TRUE(m.files.empty());
  EXPECT_FALSE(fs::exists(image.string() + ".corvanezstd"));
  // A P-256 signature is two numbers of 32 bytes, so 64 bytes or 128 hex digits when written at
  // fixed width.
  EXPECT_EQ(m.signature.size(), 128u) << m.signature;
  EXPECT_EQ(m.signature.find_first_not_of("0123456789abcdef"), std::string::npos) << m.signature;
  EXPECT_NE(out.find("Processed file " + image.string() + "\n"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("Manifest amended successfully\n")) << out;
}

} // namespace
} // namespace cvk::assets
