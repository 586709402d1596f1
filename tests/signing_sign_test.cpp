/*
 * Checks how a manifest is turned into canonical text and how that text is signed by a local
 * minisign key, an external command or a remote service. Most tests put settings in place with
 * use_options, read them back through options_in_use and call sign_manifest on the sample
 * manifest. They then compare the signature, or the chain of error messages from the outermost
 * inwards. The canonical text links the parts: the same helper that checks its form also supplies
 * what minisign verifies, what the command gets as an argument and what the server gets as a body.
 * Several tests change state of the whole process, such as PATH, HOME, captured stdout or the
 * dumpable flag, so each change has to be undone before another test runs.
 */
#include "signing/external.hpp"
#include "signing/minisign.hpp"
#include "signing/sign.hpp"
#include "signing/signer.hpp"
#include "util/home.hpp"

#include "support/fake_backend.hpp"
#include "support/manifest_edit.hpp"
#include "support/sandbox.hpp"
#include "support/scoped_env.hpp"
#include "support/signing.hpp"
#include "support/stdout_lines.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace cvk::signing {
namespace {

using manifest::ManifestInfo;
using test::chain;
using test::change_file;
using test::sample_manifest;
using test::Sandbox;
using test::ScopedEnv;
using test::use_options;

// A failure is recorded with EXPECT because the ASSERT macros cannot be used in a function that
// returns a value. The caller then goes on with an empty string, so a comparison further down may
// fail as well; the first message tells the cause.
std::string canonical(const ManifestInfo& m) {
  auto text = canonical_manifest_text(m);
  EXPECT_TRUE(text) << text.error().message();
  return text.value_or("");
}

// ---------------------------------------------------------------------------------------------------------
// Canonical manifest text

TEST(CanonicalText, IgnoresExactlyTheUnsignedFields) {
  const ManifestInfo base = sample_manifest();
  const std::string base_text = canonical(base);
  struct Case {
    const char* what;
    std::function<void(ManifestInfo&)> change;
    // True means that a change to the field must alter the canonical text and so break a
    // signature; false means that the text must stay identical byte for byte. A field added to the
    // manifest needs a row here with the side it belongs to.
    bool signed_field;
  };
  const Case cases[] = {
      {"signature", [](ManifestInfo& m) { m.signature = "another"; }, false},
      {"status", [](ManifestInfo& m) { m.status = manifest::UpdateStatus::FailInstall; }, false},
      {"status absent", [](ManifestInfo& m) { m.status.reset(); }, false},
      {"path", [](ManifestInfo& m) { m.path = "/elsewhere"; }, false},
      {"rootfs download", [](ManifestInfo& m) { m.rootfs->download_location = "https://x/y"; }, false},
      {"file download", [](ManifestInfo& m) { m.files.set_download_location(1, ""); }, false},
      {"comment", [](ManifestInfo& m) { m.comment.reset(); }, true},
      {"id", [](ManifestInfo& m) { m.id[0] = '1'; }, true},
      {"ts", [](ManifestInfo& m) { m.ts = "1700000000.1"; }, true},
      {"version", [](ManifestInfo& m) { m.version = 8; }, true},
      {"name", [](ManifestInfo& m) { m.name = "firmwarE"; }, true},
      {"pre_install", [](ManifestInfo& m) { m.pre_install = ""; }, true},
      {"post_install", [](ManifestInfo& m) { m.post_install.reset(); }, true},
      {"post_reboot", [](ManifestInfo& m) { m.post_reboot = "reboot"; }, true},
      {"rootfs", [](ManifestInfo& m) { m.rootfs.reset(); }, true},
      {"rootfs hash", [](ManifestInfo& m) { m.rootfs->hash[63] = 'f'; }, true},
      {"rootfs name", [](ManifestInfo& m) { m.rootfs->name = "other.img"; }, true},
      {"rootfs script", [](ManifestInfo& m) { m.rootfs->post_install.reset(); }, true},
      {"file hash", [](ManifestInfo& m) { change_file(m, 0, [](auto& f) { f.hash[0] = 'c'; }); }, true},
      {"file install location",
       [](ManifestInfo& m) { change_file(m, 0, [](auto& f) { f.install_location = "/opt/app/app2.bin"; }); }, true},
      {"file type", [](ManifestInfo& m) { change_file(m, 0, [](auto& f) { f.file_type.reset(); }); }, true},
      {"file order",
       [](ManifestInfo& m) {
         // The first entry is copied before it is overwritten; without the copy both places would
         // end up holding the second entry. The swap shows that file order is signed, not just the
         // set of files.
         const manifest::FileEntry first = m.files.entry(0);
         m.files.replace(0, m.files.entry(1));
         m.files.replace(1, first);
       },
       true},
      {"file removed", [](ManifestInfo& m) { m.files.pop_back(); }, true},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy, so a difference in the text can come from that one
    // change alone.
    ManifestInfo changed = base;
    c.change(changed);
    if (c.signed_field) {
      EXPECT_NE(canonical(changed), base_text) << c.what;
    } else {
      EXPECT_EQ(canonical(changed), base_text) << c.what;
    }
  }
}

TEST(CanonicalText, IsTheCompactFormOfTheClearedCopy) {
  ManifestInfo m = sample_manifest();
  // Kept to prove that clearing the unsigned fields happens on a copy and does not leak into the
  // caller's manifest.
  const ManifestInfo before = m;
  const std::string text = canonical(m);
  EXPECT_EQ(m, before) << "the manifest given must stay as it was";

  // Builds the expected text by hand: the signature and the download locations become empty
  // strings, while status and path become absent. The two forms are not interchangeable, because
  // one is written as "" and the other as null, and the signed bytes would differ.
  ManifestInfo cleared = m;
  cleared.signature = "";
  cleared.status.reset();
  cleared.path.reset();
  cleared.rootfs->download_location = "";
  for (std::size_t i = 0; i < cleared.files.size(); ++i)
    cleared.files.set_download_location(i, "");
  auto compact = manifest::manifest_to_compact_json(cleared);
  ASSERT_TRUE(compact);
  EXPECT_EQ(text, *compact);
  // These checks pin the literal bytes, which the comparison above cannot do: a change in the
  // compact JSON writer would alter both sides of it alike. Unsigned keys stay in the text with
  // cleared values, and status and path come last.
  EXPECT_NE(text.find(R"("signature":"")"), std::string::npos) << text;
  EXPECT_EQ(text.find("cdn.example"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(R"(,"status":null,"path":null})")) << text;

  // With no rootfs and no files the keys are still written, as null and as an empty list, so the
  // shape of the text does not depend on what the manifest holds.
  ManifestInfo empty;
  empty.id = "id";
  EXPECT_TRUE(canonical(empty).ends_with(R"("rootfs":null,"files":[],"status":null,"path":null})")) << canonical(empty);
}

TEST(CanonicalText, RefusesAnInstallLocationThatIsNotUtf8) {
  ManifestInfo m = sample_manifest();
  // The byte 0xff never occurs in valid UTF-8, so this path cannot be put into JSON text as it is.
  // The expected result is an error rather than a text with the byte replaced, which would sign a
  // different path.
  change_file(m, 0, [](auto& f) { f.install_location = std::string("/opt/\xff.bin"); });
  auto text = canonical_manifest_text(m);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "path contains invalid UTF-8 characters");
}

// ---------------------------------------------------------------------------------------------------------
// Method dispatch

TEST(SignManifest, RefusesUnknownMethods) {
  // The method name must match exactly: other letter case, a blank before or after, and the empty
  // string are all refused. The command and the token are set as well, so that the refusal can
  // only come from the name and not from a missing setting.
  for (const char* method : {"Local", "LOCAL", "local ", " remote", "External", "", "minisign"}) {
    signing::SigningSettings options;
    options.signing_method = method;
    options.external_sign = "true";
    options.token = "t";
    use_options(options);
    auto signature = sign_manifest(sample_manifest(), test::options_in_use(), test::stdout_lines());
    ASSERT_FALSE(signature) << method;
    EXPECT_EQ(chain(signature.error()), std::vector<std::string>{"invalid signing method"}) << method;
  }
}

// ---------------------------------------------------------------------------------------------------------
// Local method

class LocalSigning : public ::testing::Test {
protected:
  // Makes a new key pair for each test and stores the secret half encrypted under "pass phrase",
  // the password that the succeeding tests pass in. If the ASSERT fails, GoogleTest does not run
  // the test body, so no test works with an empty key path.
  void SetUp() override {
    auto key = minisign::generate_key_pair();
    auto text = minisign::secret_key_file_text(key, SecretBytes(std::string_view("pass phrase")));
    ASSERT_TRUE(text);
    m_key_path = m_sandbox.write("keys/minisign.key", *text);
    m_public_key = minisign::public_key_text(key);
  }
  // Leaves signing_method at its default, so the tests of this fixture also rely on that default
  // being the local method. Without a path the key is looked for in the home directory.
  void use_key(std::optional<std::filesystem::path> path, std::optional<std::string> password) {
    signing::SigningSettings options;
    options.secret_key = std::move(path);
    options.password = std::move(password);
    use_options(options);
  }
  Sandbox m_sandbox;
  std::filesystem::path m_key_path;
  std::string m_public_key;
};

TEST_F(LocalSigning, SignatureVerifiesWithMinisign) {
  auto minisign_tool = test::find_tool("minisign");
  if (minisign_tool.empty()) GTEST_SKIP() << "minisign is not installed";
  use_key(m_key_path, "pass phrase");
  const ManifestInfo m = sample_manifest();
  ::testing::internal::CaptureStdout();
  // The two clock readings enclose the signing, so the timestamp in the trusted comment can be
  // checked as a range without faking the clock.
  const auto before = std::time(nullptr);
  auto signature = sign_manifest(m, test::options_in_use(), test::stdout_lines());
  const auto after = std::time(nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "a given password prints nothing";
  ASSERT_TRUE(signature) << signature.error().message();

  auto decoded = minisign::base64_decode(*signature);
  ASSERT_TRUE(decoded) << "the signature text is padded standard Base64";
  // Encoding the decoded bytes again must give the same text, which rules out line breaks or other
  // variants that a lenient decoder might accept.
  EXPECT_EQ(minisign::base64_encode(*decoded), *signature);
  std::vector<std::string> lines;
  // Cuts the text at line feeds and demands one after the last line too. For "a\nb\n" start goes
  // 0, 2, 4 and the loop ends at the size, 4; for "a\nb" the second search finds nothing and the
  // test fails.
  for (std::size_t start = 0; start < decoded->size();) {
    auto end = decoded->find('\n', start);
    ASSERT_NE(end, std::string::npos) << "every line ends with a line feed";
    lines.push_back(decoded->substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), 4u) << *decoded;
  EXPECT_EQ(lines[0], "untrusted comment: signature from rsign secret key");
  // The signature line starts with a two-byte algorithm mark. In minisign "ED" stands for a
  // signature over the BLAKE2b hash of the content, while "Ed" is the older form over the content
  // itself.
  EXPECT_EQ(minisign::base64_decode(lines[1])->substr(0, 2), "ED");
  ASSERT_TRUE(lines[2].starts_with("trusted comment: timestamp:")) << lines[2];
  // 27 is the length of "trusted comment: timestamp:", so the number starts right there.
  // std::stoll stops quietly at the first character that is not a digit, which is why the whole
  // line is rebuilt and compared below.
  long long stamp = std::stoll(lines[2].substr(27));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  EXPECT_EQ(lines[2], "trusted comment: timestamp:" + std::to_string(stamp)) << "digits only";

  auto file = m_sandbox.write("canonical.json", canonical(m));
  // minisign looks for the signature beside the file, under the same name with ".minisig" added.
  // The later steps overwrite canonical.json alone, so the same signature is checked against each
  // new text.
  m_sandbox.write("canonical.json.minisig", *decoded);
  auto verified = test::run_program(m_sandbox, {minisign_tool.string(), "-Vm", file.string(), "-P", m_public_key});
  EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;

  // A signed field changed after signing breaks the signature; a download location does not.
  ManifestInfo moved = m;
  moved.files.set_download_location(0, "https://mirror.example/app");
  m_sandbox.write("canonical.json", canonical(moved));
  EXPECT_EQ(test::run_program(m_sandbox, {minisign_tool.string(), "-Vm", file.string(), "-P", m_public_key}).exit_code,
            0);
  ManifestInfo tampered = m;
  change_file(tampered, 0, [](auto& f) { f.hash[10] = 'e'; });
  m_sandbox.write("canonical.json", canonical(tampered));
  EXPECT_NE(test::run_program(m_sandbox, {minisign_tool.string(), "-Vm", file.string(), "-P", m_public_key}).exit_code,
            0);
}

TEST_F(LocalSigning, KeyThroughASymbolicLinkAndARelativePath) {
  std::filesystem::create_symlink(m_key_path, m_sandbox.work() / "link.key");
  use_key(m_sandbox.work() / "link.key", "pass phrase");
  EXPECT_TRUE(sign_manifest(sample_manifest(), test::options_in_use(), test::stdout_lines()));
}

TEST_F(LocalSigning, Failures) {
  const std::string k_cannot = "Cannot get minisign key from path specified";
  auto not_utf8 = m_sandbox.write("bad.key", "untrusted comment: \xff\n");
  auto garbage = m_sandbox.write("garbage.key", "just one line");
  // A key stored in the clear (as minisign -W writes it) whose public half was changed.
  minisign::KeyPair clear = minisign::generate_key_pair();
  // An Ed25519 secret key of 64 bytes holds the seed in bytes 0 to 31 and the public key in bytes
  // 32 to 63. Flipping a bit of byte 40 therefore leaves the seed intact and makes the stored
  // public half disagree with it.
  clear.secret_key.data()[40] ^= 0x01;
  // The length 6 is given because the literal contains zero bytes; without it the string would end
  // after "Ed". The two zero bytes in the place of the key derivation mark say that the key is not
  // encrypted, so the salt and the 16 bytes of limits after it can stay zero.
  std::string raw = std::string("Ed\0\0B2", 6) + std::string(minisign::k_salt_bytes + 16, '\0');
  raw.append(reinterpret_cast<const char*>(clear.key_id.data()), clear.key_id.size());
  raw.append(clear.secret_key.view());
  // The checksum is zeros too, yet the error expected for this file is the one about the public
  // half.
  raw.append(minisign::k_checksum_bytes, '\0');
  auto damaged =
      m_sandbox.write("damaged.key", "untrusted comment: minisign secret key\n" + minisign::base64_encode(raw) + "\n");
  struct Case {
    std::filesystem::path key;
    std::string password;
    std::vector<std::string> expected;
  };
  const std::string not_decrypted = "cannot decrypt the secret key \"" + m_key_path.string() + "\"";
  // Each chain starts with the same general message, followed by the cause with the path in
  // quotes. An empty password for the encrypted key is expected to fail just like a wrong one,
  // while the damaged key is stored in the clear and gets as far as the check of its halves.
  const Case cases[] = {
      {m_key_path, "wrong", {k_cannot, not_decrypted, "Wrong password for that key"}},
      {m_key_path, "", {k_cannot, not_decrypted, "Wrong password for that key"}},
      {m_sandbox.work() / "missing.key",
       "pass phrase",
       {k_cannot, "\"" + (m_sandbox.work() / "missing.key").string() + "\": No such file or directory (os error 2)"}},
      {m_sandbox.work() / "keys",
       "pass phrase",
       {k_cannot, "\"" + (m_sandbox.work() / "keys").string() + "\": Is a directory (os error 21)"}},
      {not_utf8, "pass phrase", {k_cannot, "\"" + not_utf8.string() + "\": stream did not contain valid UTF-8"}},
      {garbage, "pass phrase", {k_cannot, "\"" + garbage.string() + "\": secret key file has no key line"}},
      {damaged,
       "",
       {k_cannot, "\"" + damaged.string() + "\": the secret key file is damaged",
        "its public half does not belong to its secret part"}},
  };
  for (const auto& c : cases) {
    use_key(c.key, c.password);
    auto signature = sign_manifest(sample_manifest(), test::options_in_use(), test::stdout_lines());
    ASSERT_FALSE(signature) << c.key;
    EXPECT_EQ(chain(signature.error()), c.expected) << c.key;
  }
}

TEST_F(LocalSigning, UnknownHomeDirectory) {
  cvk::testing::fake_home_directory(std::nullopt);
  use_key(std::nullopt, "pass phrase");
  auto signature = sign_manifest(sample_manifest(), test::options_in_use(), test::stdout_lines());
  // The real lookup is put back before the first ASSERT, because a failing ASSERT returns at once
  // and would leave the faked lookup in place for the tests that follow.
  cvk::testing::restore_home_lookup();
  ASSERT_FALSE(signature);
  EXPECT_EQ(chain(signature.error()), std::vector<std::string>{"can't read default minisign private key"});
}

TEST_F(LocalSigning, DefaultKeyPathIsInTheHomeDirectory) {
  // Points HOME into the sandbox before the key is copied and looked up, so the test neither reads
  // nor touches a key of the user who runs it. The key has to lie at .minisign/minisign.key below
  // that directory to be found.
  ScopedEnv home("HOME", m_sandbox.home().string());
  std::filesystem::create_directories(m_sandbox.home() / ".minisign");
  std::filesystem::copy_file(m_key_path, m_sandbox.home() / ".minisign/minisign.key");
  use_key(std::nullopt, "pass phrase");
  auto signature = sign_manifest(sample_manifest(), test::options_in_use(), test::stdout_lines());
  EXPECT_TRUE(signature) << signature.error().message();
}

// A decrypted key stays out of core dumps: the process that read it is not dumpable when it signs, for one run's
// key as for a key read for one signature, and stays so once the key is wiped (its password and copies may
// linger); a signer that holds no key leaves the process as it was.
TEST_F(LocalSigning, TheProcessThatReadTheKeyIsNotDumpable) {
  // Put back by a destructor so that it also happens when an ASSERT leaves the test early;
  // otherwise later tests in this process would start with the flag at 0.
  struct Restore {
    ~Restore() { ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0); } // the test process as it was
  } restore;
  auto dumpable = [] { return ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0); };
  use_key(m_key_path, "pass phrase");
  const auto signer = make_signer(test::options_in_use(), test::stdout_lines());

  // The flag is set to 1 after the signer was made and just before ready(), so a 0 afterwards
  // shows that getting the key ready cleared it. The same reset comes before each later part,
  // since the flag would otherwise still be 0 from the part before.
  ASSERT_EQ(::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0), 0);
  auto ready = signer->ready(PromptPolicy::ask);
  ASSERT_TRUE(ready && *ready) << (ready ? "no signer" : ready.error().message());
  EXPECT_EQ(dumpable(), 0);
  EXPECT_TRUE((*ready)->sign(sample_manifest()));
  EXPECT_EQ(dumpable(), 0);
  // Resets the pointer inside the result, not the result itself, and so lets go of the signer that
  // ready() returned.
  ready->reset();
  EXPECT_EQ(dumpable(), 0);

  ASSERT_EQ(::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0), 0);
  // The second route: the signer is used directly, without ready(), so the key is read for this
  // one signature.
  EXPECT_TRUE(signer->sign(sample_manifest()));
  EXPECT_EQ(dumpable(), 0);

  ASSERT_EQ(::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0), 0);
  SigningSettings external;
  external.signing_method = "external";
  external.external_sign = "true";
  external.public_key = m_public_key;
  auto without_key = make_signer(external, test::stdout_lines())->ready(PromptPolicy::ask);
  ASSERT_TRUE(without_key) << without_key.error().message();
  EXPECT_EQ(dumpable(), 1);
}

// ---------------------------------------------------------------------------------------------------------
// External method

class ExternalSigning : public ::testing::Test {
protected:
  // Puts the work directory first in PATH, so that the bare name "signer" finds the script a test
  // has written there. The old PATH is kept behind it because the scripts themselves call tools
  // such as dirname, seq and head.
  void SetUp() override {
    std::string path = m_sandbox.work().string();
    if (const char* old = std::getenv("PATH")) path += std::string(":") + old;
    m_path.emplace("PATH", path);
  }
  // Runs the external method with stdout captured and hands the captured text to the caller if it
  // asks for it. Capture ends before the return, so a failing check in the caller does not leave
  // stdout redirected.
  Result<std::string> sign_with(std::optional<std::string> command, std::string* printed = nullptr) {
    signing::SigningSettings options;
    options.signing_method = "external";
    options.external_sign = std::move(command);
    use_options(options);
    ::testing::internal::CaptureStdout();
    auto signature = sign_manifest(sample_manifest(), test::options_in_use(), test::stdout_lines());
    std::string out = ::testing::internal::GetCapturedStdout();
    if (printed) *printed = out;
    return signature;
  }
  Sandbox m_sandbox;
  // Optional because the value is first known in SetUp. It is declared after the sandbox, so it is
  // destroyed first, while the directory named in PATH still exists.
  std::optional<ScopedEnv> m_path;
};

TEST_F(ExternalSigning, RunsTheCommandWithTheCanonicalTextLast) {
  // The script writes each argument followed by a line "--" into args.txt beside itself, which
  // makes the borders between arguments visible even where an argument contains blanks.
  test::write_script(m_sandbox, "signer",
                     "for a in \"$@\"; do printf '%s\\n--\\n' \"$a\"; done > \"$(dirname \"$0\")/args.txt\"\n"
                     "echo 'to stderr' >&2\n"
                     "printf '  \\t sig-value \\n\\n'\n");
  std::string printed;
  // Blanks, a tab, a no-break space and an ideographic space all separate words; quotes are plain text.
  auto signature = sign_with("signer  one\t 'two \xc2\xa0three'\xe3\x80\x80"
                             "four",
                             &printed);
  ASSERT_TRUE(signature) << signature.error().message();
  EXPECT_EQ(*signature, "sig-value");
  // On success the command's stderr is shown between the two rulers, while its stdout is the
  // signature and is not printed.
  EXPECT_EQ(printed, "Executing external signing command\n=====\nto stderr\n=====\n");
  EXPECT_EQ(m_sandbox.read("args.txt"),
            "one\n--\n'two\n--\nthree'\n--\nfour\n--\n" + canonical(sample_manifest()) + "\n--\n");
}

// Lines of a run as they are reported, in order; `on_line` sees each as it comes.
class RecordingReporter final : public Reporter {
public:
  void line(std::string_view text) override {
    // The line is stored before the callback runs, so a callback that looks at lines() already
    // finds it there.
    m_lines.emplace_back(text);
    if (on_line) on_line(text);
  }
  void text(std::string_view text) override { m_lines.emplace_back(text); }
  int descriptor() const override { return STDOUT_FILENO; }
  const std::vector<std::string>& lines() const { return m_lines; }
  std::function<void(std::string_view)> on_line;

private:
  std::vector<std::string> m_lines;
};

// The program's messages are outside text: escape sequences in them were passed to the terminal as they were.
// They are shown line by line as they come (a prompt to touch a token must show while the program waits), each
// escaped; a last line without a line feed is a line, and so is each 64 KiB of a line that never ends.
TEST_F(ExternalSigning, ItsMessagesAreShownEscapedLineByLineAsTheyCome) {
  // After the prompt the script waits up to 100 times 0.05 seconds, about 5 seconds, for the file
  // "touched" and exits with status 3 if it does not come. A signer that held the messages back
  // until the program ended would therefore fail here instead of hanging.
  test::write_script(m_sandbox, "signer",
                     "printf 'err\\033[2J\\033]0;PWN\\007 line\\r\\n' >&2\n"
                     "echo 'touch your token' >&2\n"
                     "for i in $(seq 100); do [ -e \"$(dirname \"$0\")/touched\" ] && break; sleep 0.05; done\n"
                     "[ -e \"$(dirname \"$0\")/touched\" ] || exit 3\n"
                     "head -c 70000 /dev/zero | tr '\\0' x >&2; echo >&2\n"
                     "printf 'bidi \\342\\200\\256 and no line feed' >&2\n"
                     "echo sig-value\n");
  RecordingReporter reporter;
  // Plays the user: the file the script waits for is created at the moment the prompt is reported,
  // and not before.
  reporter.on_line = [&](std::string_view line) {
    if (line == "touch your token") m_sandbox.write("touched", "");
  };
  // Calls sign_external directly, since the test needs its own reporter and the signed text does
  // not matter to it.
  auto signature = sign_external("text", "signer", reporter);
  ASSERT_TRUE(signature) << signature.error().message() << " (the prompt was not shown while the program waited)";
  EXPECT_EQ(*signature, "sig-value");
  EXPECT_EQ(reporter.lines(), (std::vector<std::string>{"Executing external signing command", "=====",
                                                        "err\\u{1b}[2J\\u{1b}]0;PWN\\u{7} line", "touch your token",
                                                        std::string(65536, 'x'), std::string(70000 - 65536, 'x'),
                                                        "bidi \\u{202e} and no line feed", "====="}));
}

TEST_F(ExternalSigning, OutputForms) {
  struct Case {
    std::string script;
    std::string expected;
  };
  // White space is trimmed at both ends, Unicode blanks included, but line feeds inside the
  // signature stay. A byte that is not valid UTF-8 becomes U+FFFD, and a command that prints
  // nothing still succeeds with an empty signature. In the last case cat ends at once and adds
  // nothing to the x.
  const Case cases[] = {
      {"printf ''", ""},
      {"printf '\\n first\\nsecond \\n'", "first\nsecond"},
      {"printf 'a\\377b'", "a\xef\xbf\xbd"
                           "b"},
      {"printf '\\342\\200\\203sig\\302\\205'", "sig"}, // an em space and a next-line character around it
      {"cat; printf x", "x"},                           // standard input is empty
  };
  for (const auto& c : cases) {
    test::write_script(m_sandbox, "signer", c.script + "\n");
    auto signature = sign_with("signer");
    ASSERT_TRUE(signature) << c.script << ": " << signature.error().message();
    EXPECT_EQ(*signature, c.expected) << c.script;
  }
}

TEST_F(ExternalSigning, NonZeroStatusShowsTheOutput) {
  test::write_script(m_sandbox, "signer", "echo partial\necho oops >&2\nexit 1\n");
  std::string printed;
  auto signature = sign_with("signer", &printed);
  ASSERT_FALSE(signature);
  EXPECT_EQ(chain(signature.error()),
            std::vector<std::string>{"executing external signing command - status code returned is non-zero"});
  // When the command fails, its stdout is shown as well, since it is no longer a signature and may
  // explain the failure. One of the two final line feeds comes from echo, the other from the
  // report.
  EXPECT_EQ(printed, "Executing external signing command\n=====\noops\n=====\nstdout: partial\n\n");

  // A process killed by a signal has no exit status of its own, and it must be reported as a
  // failure too, with the same message.
  test::write_script(m_sandbox, "signer", "kill -9 $$\n");
  signature = sign_with("signer");
  ASSERT_FALSE(signature);
  EXPECT_EQ(signature.error().message(), "executing external signing command - status code returned is non-zero");
}

TEST_F(ExternalSigning, CommandFailures) {
  const std::string k_exec = "executing external signing command";
  struct Case {
    std::optional<std::string> command;
    std::vector<std::string> expected;
  };
  // A missing setting and a blank one differ: without a value nothing is tried, whereas "" and "
  // \t " contain no program name and end in the error the system gives for a program that is not
  // found.
  const Case cases[] = {
      {std::nullopt, {"no external signing command defined"}},
      {"", {k_exec, "No such file or directory (os error 2)"}},
      {" \t ", {k_exec, "No such file or directory (os error 2)"}},
      {"no-such-signer-program --flag", {k_exec, "No such file or directory (os error 2)"}},
  };
  for (const auto& c : cases) {
    auto signature = sign_with(c.command);
    ASSERT_FALSE(signature) << c.command.value_or("(none)");
    EXPECT_EQ(chain(signature.error()), c.expected) << c.command.value_or("(none)");
  }
}

TEST_F(ExternalSigning, CanonicalTextLongerThanOneArgumentFailsBeforeRunning) {
  // About 200 KiB of canonical text: many files, as a tree of a thousand files gives.
  auto sign_files = [&](std::size_t count) {
    // Adds the given number of entries to the sample manifest, each with a 64 character hash and
    // its own path, and returns the result, the captured stdout and the size of the canonical
    // text. The options go straight to sign_manifest here, not through use_options.
    manifest::ManifestInfo m = sample_manifest();
    for (std::size_t i = 0; i < count; ++i) {
      m.files.push_back(manifest::FileEntry{"file-" + std::to_string(i), "/opt/app/share/file-" + std::to_string(i), "",
                                            std::string(64, 'e'), std::nullopt, std::nullopt, std::nullopt});
    }
    signing::SigningSettings options;
    options.signing_method = "external";
    options.external_sign = "signer";
    ::testing::internal::CaptureStdout();
    auto signature = sign_manifest(m, options, test::stdout_lines());
    std::string out = ::testing::internal::GetCapturedStdout();
    return std::make_tuple(signature, out, canonical(m).size());
  };
  // The script leaves a file "ran" behind, which tells whether it was started at all. The refused
  // call has to come first, as the file from the successful one would spoil that check.
  test::write_script(m_sandbox, "signer", "touch \"$(dirname \"$0\")/ran\"\necho sig\n");

  auto [refused, out, size] = sign_files(1300);
  ASSERT_GT(size, 200u * 1024);
  ASSERT_FALSE(refused);
  const std::string& message = refused.error().message();
  EXPECT_NE(message.find(std::to_string(size) + " bytes"), std::string::npos) << message;
  // Linux limits a single argument to 32 pages including the zero byte at its end, which leaves
  // one byte less for the text. With pages of 4096 bytes that is 32 * 4096 - 1 = 131071, well
  // below the 200 KiB built here.
  EXPECT_NE(message.find(std::to_string(32 * ::sysconf(_SC_PAGESIZE) - 1) + " bytes"), std::string::npos) << message;
  EXPECT_NE(message.find("prepare --zip-target"), std::string::npos) << message;
  EXPECT_EQ(out, "") << "nothing is run";
  EXPECT_FALSE(std::filesystem::exists(m_sandbox.work() / "ran"));

  // Below the limit the command runs as before.
  auto [fine, fine_out, fine_size] = sign_files(400);
  ASSERT_LT(fine_size, 32u * ::sysconf(_SC_PAGESIZE) - 1);
  ASSERT_TRUE(fine) << fine.error().message();
  EXPECT_EQ(*fine, "sig");
  EXPECT_TRUE(std::filesystem::exists(m_sandbox.work() / "ran"));
}

TEST(WhiteSpace, SplitAndTrim) {
  EXPECT_EQ(split_at_white_space(""), std::vector<std::string>{});
  EXPECT_EQ(split_at_white_space("\x0b\x0c\r\n"), std::vector<std::string>{});
  EXPECT_EQ(split_at_white_space("a\xe2\x80\x8a"
                                 "b\xe2\x80\x8b"
                                 "c"),
            (std::vector<std::string>{"a", "b\xe2\x80\x8b"
                                           "c"}))
      << "U+200A separates, the zero width space U+200B does not";
  // Bytes that are not valid UTF-8, here a lone 0xff and a sequence cut short, are kept unchanged
  // as part of a word; they neither separate words nor cause an error.
  EXPECT_EQ(split_at_white_space("\xff \xe2\x80"), (std::vector<std::string>{"\xff", "\xe2\x80"}));
  // U+2028 and U+2029, the line and paragraph separators, count as white space at the ends; the
  // blank between x and y stays.
  EXPECT_EQ(trim_white_space("\xe2\x80\xa8 x y \xe2\x80\xa9"), "x y");
  EXPECT_EQ(trim_white_space(" \t\n"), "");
}

// ---------------------------------------------------------------------------------------------------------
// Remote method

class RemoteSigning : public ::testing::Test {
protected:
  // The token is stored both in the options and in the session. It is copied first and moved last,
  // because the parameter must not be read again after the move.
  Result<std::string> sign_with(std::optional<std::string> token) {
    signing::SigningSettings options;
    options.signing_method = "remote";
    options.token = token;
    options.session.base_url = m_backend.url();
    options.session.token = std::move(token);
    use_options(options);
    return sign_manifest(sample_manifest(), test::options_in_use(), test::stdout_lines());
  }
  test::FakeBackend m_backend;
};

TEST_F(RemoteSigning, PostsTheCanonicalTextAndReturnsTheSignature) {
  // In the raw string \n is a JSON escape, so the parsed signature holds a real line feed. It must
  // come back exactly so, without the trimming that the external method applies, and the unknown
  // key "other" must do no harm.
  m_backend.on("POST", "/tokens/ota_sign", test::Reply{200, R"({"other":[1,2],"signature":"c2ln\n=="})"});
  auto signature = sign_with("tok-123");
  ASSERT_TRUE(signature) << test::chain(signature.error()).back();
  EXPECT_EQ(*signature, "c2ln\n==");
  auto requests = m_backend.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/tokens/ota_sign");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(requests[0].body, canonical(sample_manifest()));
}

TEST_F(RemoteSigning, Failures) {
  const std::string k_remote = "error fetching remote signature";
  EXPECT_EQ(chain(sign_with(std::nullopt).error()), std::vector<std::string>{"no token defined"});
  // A reply with status 200 still fails if the signature is missing, is not a string or the body
  // is not JSON, and a reply with status 500 fails even though its body holds a usable signature.
  const test::Reply replies[] = {
      {200, "{}"}, {200, R"({"signature":7})"}, {200, "not json"}, {500, R"({"signature":"x"})"}, {404, ""},
  };
  for (const auto& reply : replies) {
    m_backend.on("POST", "/tokens/ota_sign", reply);
    auto signature = sign_with("t");
    ASSERT_FALSE(signature) << reply.body;
    auto messages = chain(signature.error());
    // At least one cause must follow the general message, but its wording is left open because it
    // differs from reply to reply.
    ASSERT_GE(messages.size(), 2u) << reply.body;
    EXPECT_EQ(messages[0], k_remote) << reply.body;
  }
}

} // namespace
} // namespace cvk::signing
