/*
 * Runs sign_manifest_openssl against the real openssl and against shell scripts put in its place
 * through CORVANE_OPENSSL. Before each test the fixture makes a new P-256 key, points TMPDIR into
 * the sandbox and selects the key in the signing options; its sign() then runs the signing with
 * both output streams captured. A good signature is turned from hexadecimal back into DER and
 * given to openssl to verify, while failures are judged by their error chain and the captured
 * text. The environment, the options and the captured streams belong to the whole process, so the
 * order of setting, signing and restoring matters.
 */
#include "signing/sign.hpp"
#include "signing/zephyr.hpp"
#include "util/home.hpp"

#include "support/sandbox.hpp"
#include "support/signing.hpp"
#include "support/stdout_lines.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace cvk::signing {
namespace {

using test::chain;
using test::Sandbox;

namespace fs = std::filesystem;

// The fixed names of earlier versions in the shared /tmp: nothing may read or write them any more.
const fs::path k_old_message_file = "/tmp/corvane_zephyr_payload";
const fs::path k_old_signature_file = "/tmp/corvane_zephyr_sig";

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as empty text, so a
// log that was never written fails its comparison instead of throwing.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The DER form (SEQUENCE of two INTEGERs) of a signature given as r and s in 128 hexadecimal digits.
std::string der_from_hex(const std::string& hex) {
  // Builds one DER INTEGER: tag 02, a length byte, then the value in its shortest signed form. 62
  // zero digits followed by "7f" become 02 01 7f, while 32 bytes starting with 80 become 02 21 00
  // 80 and so on.
  auto integer = [](std::string_view digits) {
    std::string bytes;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
      bytes.push_back(static_cast<char>(std::stoi(std::string(digits.substr(i, 2)), nullptr, 16)));
    }
    // DER wants the shortest form, but a zero byte has to stay when the next byte has its top bit
    // set, or the number would turn negative. The size test keeps one byte for the value zero.
    while (bytes.size() > 1 && bytes[0] == '\0' && !(static_cast<unsigned char>(bytes[1]) & 0x80))
      bytes.erase(0, 1);
    // A set top bit means a negative INTEGER, so a value such as ff.. gets a zero byte in front
    // and grows to 33 bytes.
    if (static_cast<unsigned char>(bytes[0]) & 0x80) bytes.insert(bytes.begin(), '\0');
    return std::string{'\x02', static_cast<char>(bytes.size())} + bytes;
  };
  // The first 64 digits are r and the rest is s. The split throws for text shorter than 64 digits.
  std::string body = integer(std::string_view(hex).substr(0, 64)) + integer(std::string_view(hex).substr(64));
  // One length byte is enough: each INTEGER takes at most 2 + 33 bytes, so the body is at most 70,
  // below the 128 where DER changes to its long length form.
  return std::string{'\x30', static_cast<char>(body.size())} + body;
}

class ZephyrSigning : public ::testing::Test {
protected:
  void SetUp() override {
    m_openssl = test::find_tool("openssl");
    if (m_openssl.empty()) GTEST_SKIP() << "openssl is not installed";
    // The optional stays empty when the variable is not set, which lets TearDown tell "unset" from
    // "set to an empty value".
    if (const char* old = std::getenv("CORVANE_OPENSSL")) m_old_openssl = old;
    ::unsetenv("CORVANE_OPENSSL");
    if (const char* old = std::getenv("TMPDIR")) m_old_tmpdir = old;
    // The directory must exist before any signing, and also for tmp_is_empty(), since fs::is_empty
    // throws on a missing path.
    fs::create_directories(tmp());
    ::setenv("TMPDIR", tmp().c_str(), 1);
    // A key path with blanks, quotes and a dollar sign must reach openssl as one literal argument.
    m_key = m_sandbox.work() / "keys/it's a \"key\" $HOME.pem";
    // openssl creates the key file but not the directory it goes into.
    fs::create_directories(m_key.parent_path());
    run_ok({m_openssl.string(), "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", m_key.string()});
    // The public half is written out once here; openssl_verifies() reads it from pub.pem for each
    // check.
    run_ok(
        {m_openssl.string(), "ec", "-in", m_key.string(), "-pubout", "-out", (m_sandbox.work() / "pub.pem").string()});
    use_key(m_key);
  }
  void TearDown() override {
    if (m_old_tmpdir)
      ::setenv("TMPDIR", m_old_tmpdir->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    if (m_old_openssl)
      ::setenv("CORVANE_OPENSSL", m_old_openssl->c_str(), 1);
    else
      ::unsetenv("CORVANE_OPENSSL");
  }
  // A failed ASSERT leaves only this helper, so SetUp goes on to its next step; GoogleTest then
  // skips the test body because a fatal failure was recorded.
  void run_ok(const std::vector<std::string>& args) {
    auto run = test::run_program(m_sandbox, args);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  }
  // Starts from fresh settings, so options other than the key return to their defaults. With
  // nullopt no key is configured and the signing has to find the default one.
  void use_key(std::optional<fs::path> key) {
    signing::SigningSettings options;
    options.secret_key = std::move(key);
    test::use_options(options);
  }
  // Sign, capturing what goes to standard output and standard error.
  Result<std::string> sign(const manifest::ManifestInfo& m, std::string* out = nullptr, std::string* err = nullptr) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // The capture works on the file descriptors, so output of the child processes is caught as
    // well. GoogleTest allows one capture per stream at a time, so this helper cannot be nested or
    // called from several threads.
    auto signature = sign_manifest_openssl(m, test::options_in_use().secret_key, test::stdout_lines());
    std::string o = ::testing::internal::GetCapturedStdout();
    std::string e = ::testing::internal::GetCapturedStderr();
    // The strings are replaced, not appended to, so a test can reuse the same variables for
    // several signings.
    if (out) *out = o;
    if (err) *err = e;
    return signature;
  }
  // Whether openssl accepts `hex` as the signature of `message` by the fixture's key.
  bool openssl_verifies(const std::string& hex, const std::string& message) {
    // The signing returns hexadecimal digits while "dgst -verify" reads DER from a file. Both file
    // names are fixed, so calls must follow one another and not overlap.
    auto sig = m_sandbox.write("sig.der", der_from_hex(hex));
    auto msg = m_sandbox.write("message.bin", message);
    auto run = test::run_program(m_sandbox,
                                 {m_openssl.string(), "dgst", "-sha256", "-verify",
                                  (m_sandbox.work() / "pub.pem").string(), "-signature", sig.string(), msg.string()});
    return run.exit_code == 0 && run.out == "Verified OK\n";
  }
  // A stand-in for openssl: a shell script that the signing runs through CORVANE_OPENSSL.
  fs::path fake_openssl(const std::string& body) {
    // The script replaces openssl for every later signing of the test, until another one is set or
    // TearDown restores the variable. A body whose case has no arm for "$1" prints nothing and
    // ends with status 0, so a test can script one step and let the others pass.
    auto path = test::write_script(m_sandbox, "fake-openssl", body);
    ::setenv("CORVANE_OPENSSL", path.c_str(), 1);
    return path;
  }

  // The temporary files directory of the signings: each keeps its files in a directory of its own there.
  fs::path tmp() const { return m_sandbox.root() / "tmp"; }
  // Called after a signing, it shows whether the run removed its private directory, on success as
  // well as on failure.
  bool tmp_is_empty() const { return fs::is_empty(tmp()); }

  Sandbox m_sandbox;
  fs::path m_openssl;
  fs::path m_key;
  // Values from before SetUp; nullopt means that the variable was not set.
  std::optional<std::string> m_old_openssl;
  std::optional<std::string> m_old_tmpdir;
};

TEST_F(ZephyrSigning, SignatureVerifiesWithOpenssl) {
  const auto m = test::sample_manifest();
  auto canonical = canonical_manifest_text(m);
  ASSERT_TRUE(canonical);
  std::string out;
  auto signature = sign(m, &out);
  ASSERT_TRUE(signature) << chain(signature.error()).back();
  EXPECT_EQ(out, "");
  // Stops the test here on a wrong length, because der_from_hex() relies on 64 digits for each
  // number.
  ASSERT_EQ(signature->size(), 128u) << *signature;
  EXPECT_EQ(signature->find_first_not_of("0123456789abcdef"), std::string::npos) << *signature;
  EXPECT_TRUE(openssl_verifies(*signature, *canonical));
  // The counterpart of the check above: one added newline must break the signature, which shows
  // that the canonical text is signed without a trailing newline.
  EXPECT_FALSE(openssl_verifies(*signature, *canonical + "\n"));
  EXPECT_TRUE(tmp_is_empty()) << "the run's files are removed";

  // A shorter second manifest is signed as exactly its own text.
  manifest::ManifestInfo small;
  // Only the id is set. Bytes left over from the longer first manifest would make the verification
  // below fail.
  small.id = "x";
  auto small_canonical = canonical_manifest_text(small);
  ASSERT_TRUE(small_canonical);
  auto second = sign(small);
  ASSERT_TRUE(second);
  EXPECT_TRUE(openssl_verifies(*second, *small_canonical));
  EXPECT_TRUE(tmp_is_empty());
}

TEST_F(ZephyrSigning, OpensslFromTheEnvironmentRunsEveryStep) {
  // A program path with a blank and shell characters reaches the shell quoted, as one word.
  auto log = m_sandbox.work() / "calls.log";
  // The script logs each argument followed by "|" and ends every call with a newline, so a plain
  // "version" call is logged as "version|". It then hands over to the real openssl, so the signing
  // still succeeds.
  auto script = test::write_script(m_sandbox, "open ssl;$(touch pwned)",
                                   "printf '%s|' \"$@\" >> '" + log.string() + "'; echo >> '" + log.string() +
                                       "'\nexec " + m_openssl.string() + " \"$@\"\n");
  ::setenv("CORVANE_OPENSSL", script.c_str(), 1);
  auto signature = sign(test::sample_manifest());
  ASSERT_TRUE(signature) << chain(signature.error()).back();
  // If the shell expanded the program path, "touch pwned" would leave its file in the shell's
  // working directory; the sandbox and the test's own directory are both checked.
  EXPECT_FALSE(fs::exists(m_sandbox.work() / "pwned"));
  EXPECT_FALSE(fs::exists("pwned"));
  // The files live in a private directory of the run below the temporary files directory.
  const std::string dir = tmp().string() + "/corvane_zephyr.";
  // The log must hold exactly three calls in this order: version, dgst, asn1parse. The key path is
  // escaped because it contains "$" and "."; the group takes the six random characters of the
  // directory, and \1 demands the same directory in the later arguments.
  const std::regex expected("version\\|\n"
                            "dgst\\|-sha256\\|-sign\\|" +
                            std::regex_replace(m_key.string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                            "\\|-out\\|" + dir + "(\\w{6})/corvane_zephyr_sig\\|" + dir +
                            "\\1/corvane_zephyr_payload\\|\n"
                            "asn1parse\\|-in\\|" +
                            dir + "\\1/corvane_zephyr_sig\\|-inform\\|DER\\|\n");
  EXPECT_TRUE(std::regex_match(read_all(log), expected)) << read_all(log);
  EXPECT_TRUE(tmp_is_empty());
}

TEST_F(ZephyrSigning, ConcurrentRunsSignTheirOwnManifests) {
  // A slow openssl keeps both runs inside their signing step at the same time.
  fake_openssl("case \"$1\" in dgst) sleep 0.3 ;; esac\nexec " + m_openssl.string() + " \"$@\"\n");
  std::vector<manifest::ManifestInfo> manifests(4);
  // Both vectors have their full size before the threads start, so each thread writes just its own
  // element and nothing is reallocated. The initial failure makes a run that stored no result
  // visible.
  std::vector<Result<std::string>> signatures(manifests.size(), fail("not run"));
  {
    // The jthreads join at the end of this block, so the signatures are complete before the loop
    // below reads them.
    std::vector<std::jthread> runs;
    for (std::size_t i = 0; i < manifests.size(); ++i) {
      manifests[i].id = "release-" + std::to_string(i);
      // Calls the signing directly because the fixture's sign() captures process-wide streams. The
      // index is captured by value, since the loop variable moves on while the thread runs.
      runs.emplace_back([&, i] { signatures[i] = sign_manifest_openssl(manifests[i], m_key, test::stdout_lines()); });
    }
  }
  for (std::size_t i = 0; i < manifests.size(); ++i) {
    ASSERT_TRUE(signatures[i]) << chain(signatures[i].error()).back();
    EXPECT_TRUE(openssl_verifies(*signatures[i], canonical_manifest_text(manifests[i]).value())) << i;
  }
  EXPECT_TRUE(tmp_is_empty());
}

TEST_F(ZephyrSigning, ExtractionPadsShortValues) {
  // r and s with leading zero bytes print shorter; each still gives 64 digits.
  fake_openssl("case \"$1\" in\n"
               "  asn1parse) printf '    0:d=0  hl=2 l=  40 cons: SEQUENCE\\n"
               "    2:d=1  hl=2 l=   3 prim: INTEGER           :0ABCDE\\n"
               "    7:d=1  hl=2 l=   1 prim: INTEGER           :7F\\n' ;;\n"
               "esac\n");
  auto signature = sign(test::sample_manifest());
  ASSERT_TRUE(signature) << chain(signature.error()).back();
  // 0ABCDE has 6 digits and gets 58 zeros, 7F has 2 and gets 62, which makes 64 each, in lower
  // case. The fake dgst step does nothing, so the listing alone decides the result.
  EXPECT_EQ(*signature, std::string(58, '0') + "0abcde" + std::string(62, '0') + "7f");
}

TEST_F(ZephyrSigning, ToolCheckComesFirst) {
  // Key and tool are both missing here. That only the tool is reported proves that it is checked
  // before the key.
  use_key(m_sandbox.work() / "missing.pem");
  const std::string missing = (m_sandbox.work() / "no-such-openssl").string();
  ::setenv("CORVANE_OPENSSL", missing.c_str(), 1);
  std::string out;
  auto signature = sign(test::sample_manifest(), &out);
  ASSERT_FALSE(signature);
  EXPECT_EQ(chain(signature.error()), std::vector<std::string>{"openssl (" + missing + ") not correctly installed"});
  EXPECT_EQ(out, "");

  // This program exists and prints something but exits with 3, so the status has to be judged as
  // well as the presence of the file.
  auto broken = fake_openssl("echo broken; exit 3\n");
  signature = sign(test::sample_manifest(), &out);
  ASSERT_FALSE(signature);
  EXPECT_EQ(chain(signature.error()),
            std::vector<std::string>{"openssl (" + broken.string() + ") not correctly installed"});
  EXPECT_EQ(out, "") << "the check's output is not shown";
}

TEST_F(ZephyrSigning, MissingKeyPrintsInstructions) {
  // The tab in the name shows how the path is printed: the instructions contain a backslash and a
  // "t" inside double quotes, not the raw tab.
  const auto key = m_sandbox.work() / "none\t.pem";
  use_key(key);
  std::string out;
  manifest::ManifestInfo other;
  auto signature = sign(other, &out);
  ASSERT_FALSE(signature);
  EXPECT_EQ(chain(signature.error()), std::vector<std::string>{"ERR: secret key does not exist"});
  const std::string q = "\"" + m_sandbox.work().string() + "/none\\t.pem\"";
  EXPECT_EQ(
      out,
      "secret key does not exist, please generate one with the following command\n"
      "$ openssl ecparam -name prime256v1 -genkey -noout -out " +
          q +
          "\n"
          "you can then generate the public key and put it in your configuration file using the following command\n"
          "$ openssl ec -in " +
          q +
          " -pubout > /tmp/public.pem\n"
          "$ openssl ec -pubin -in /tmp/public.pem -outform DER  2> /dev/null | xxd -i -s 27\n");
  EXPECT_TRUE(tmp_is_empty()) << "no message file is written";

  // The default key lives in ~/.corvane.
  ::setenv("HOME", m_sandbox.home().c_str(), 1);
  // Without a configured key the path is derived from HOME, so the instructions must name the file
  // below the sandbox's home.
  use_key(std::nullopt);
  signature = sign(other, &out);
  ASSERT_FALSE(signature);
  EXPECT_NE(out.find("-out \"" + (m_sandbox.home() / ".corvane/signing.key").string() + "\"\n"), std::string::npos)
      << out;
}

TEST_F(ZephyrSigning, UnknownHomeDirectory) {
  cvk::testing::fake_home_directory(std::nullopt);
  use_key(std::nullopt);
  std::string out;
  auto signature = sign(test::sample_manifest(), &out);
  // Restored before the assertions, because a failing ASSERT returns at once and would leave the
  // fake lookup active for later tests.
  cvk::testing::restore_home_lookup();
  ASSERT_FALSE(signature);
  EXPECT_EQ(chain(signature.error()), std::vector<std::string>{"can't read default zephyr private key"});
  EXPECT_EQ(out, "");
}

TEST_F(ZephyrSigning, FailedCommandsEchoTheirStreams) {
  auto garbage = m_sandbox.write("garbage.pem", "not a key\n");
  use_key(garbage);
  std::string out, err;
  auto signature = sign(test::sample_manifest(), &out, &err);
  ASSERT_FALSE(signature);
  EXPECT_EQ(chain(signature.error()), std::vector<std::string>{"ERR: failed signing"});
  EXPECT_NE(err, "") << "openssl's complaint reaches standard error";

  use_key(m_key);
  fake_openssl("case \"$1\" in\n"
               "  asn1parse) echo 'to out'; echo 'to err' >&2; exit 1 ;;\n"
               "esac\n");
  signature = sign(test::sample_manifest(), &out, &err);
  ASSERT_FALSE(signature);
  // The pipeline's status is that of its last stage, so the failure shows in the text it yields instead.
  auto messages = chain(signature.error());
  // Guards the two index accesses below. The second message is then compared by its start and its
  // end, as the directory name between them is random.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "ERR: failed signing");
  EXPECT_TRUE(messages[1].starts_with("the signature extracted from " + tmp().string() + "/corvane_zephyr."))
      << messages[1];
  EXPECT_TRUE(messages[1].ends_with("/corvane_zephyr_sig is not 128 lowercase hexadecimal digits")) << messages[1];
  EXPECT_EQ(err, "to err\n");
  EXPECT_TRUE(tmp_is_empty()) << "the files go whatever the outcome";

  // Now the signing step itself fails, and both of its streams must come through unchanged.
  fake_openssl("case \"$1\" in\n"
               "  dgst) echo 'dgst out'; echo 'dgst err' >&2; exit 1 ;;\n"
               "esac\n");
  signature = sign(test::sample_manifest(), &out, &err);
  ASSERT_FALSE(signature);
  EXPECT_EQ(out, "dgst out\n");
  EXPECT_EQ(err, "dgst err\n");
}

TEST_F(ZephyrSigning, ExtractionThatIsNotUtf8) {
  // The system's rev refuses bytes that are not text, so a byte-transparent one stands in for it.
  test::write_script(m_sandbox, "rev", "exec cat\n");
  // The sandbox directory goes in front, so its "rev" is found before the system's. The old value
  // is put back before the assertions, which may return early.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (m_sandbox.work().string() + ":" + old_path).c_str(), 1);
  // printf turns \377 and \376 into the bytes FF and FE, which never occur in UTF-8.
  fake_openssl("case \"$1\" in\n"
               "  asn1parse) printf '\\377:a\\n\\376:b\\n' ;;\n"
               "esac\n");
  auto signature = sign(test::sample_manifest());
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_FALSE(signature);
  EXPECT_EQ(chain(signature.error()), (std::vector<std::string>{"err string", "stream did not contain valid UTF-8"}));
}

TEST_F(ZephyrSigning, ExtractionOfAnotherFormIsAFailure) {
  // rev refuses bytes that are not text in a UTF-8 locale, and the pipeline still ends with status 0.
  for (const char* listing : {"", "a:\\377\\nb:\\376\\n", "x: 1234\\ny: ABCDEFG\\nz: 12\\n"}) {
    // The listing becomes the format of a single-quoted printf, so the escapes \n and \377 are
    // resolved by the script and not by C++. The cases are no output, bytes that are not text, and
    // values among which ABCDEFG is not hexadecimal.
    fake_openssl(std::string("case \"$1\" in\n  asn1parse) printf '") + listing + "' ;;\nesac\n");
    auto signature = sign(test::sample_manifest());
    ASSERT_FALSE(signature) << listing;
    EXPECT_EQ(chain(signature.error()).front(), "ERR: failed signing") << listing;
  }
}

TEST_F(ZephyrSigning, NeverTouchesTheSharedTmpNames) {
  // Links planted at the names earlier versions used in the shared /tmp are neither followed nor removed.
  auto victim = m_sandbox.write("victim.txt", "precious");
  // Holds only the links made here, so that the cleanup leaves files of others alone.
  std::vector<fs::path> planted;
  for (const fs::path& fixed : {k_old_message_file, k_old_signature_file}) {
    // symlink_status looks at the link itself. A plain exists() would follow it, take a dangling
    // link for a free name, and create_symlink would then throw.
    if (fs::exists(fs::symlink_status(fixed))) continue; // someone else's file: leave it be
    fs::create_symlink(victim, fixed);
    planted.push_back(fixed);
  }
  auto signature = sign(test::sample_manifest());
  // Checks and removes the links before the signing result is asserted, so that a failed signing
  // does not leave them in /tmp.
  for (const auto& fixed : planted) {
    EXPECT_TRUE(fs::is_symlink(fixed));
    fs::remove(fixed);
  }
  ASSERT_TRUE(signature) << chain(signature.error()).back();
  // Writing through one of the links would have changed this file.
  EXPECT_EQ(m_sandbox.read(victim), "precious");
}

} // namespace
} // namespace cvk::signing
