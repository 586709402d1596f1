#include "arguments/parse.hpp"
#include "signing/sign.hpp"
#include "signing/zephyr.hpp"

#include "signing_support.hpp"
#include "support/sandbox.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace cvk::signing {
namespace {

using test::chain;
using test::Sandbox;

namespace fs = std::filesystem;

const fs::path k_message_file = "/tmp/corvane_zephyr_payload";
const fs::path k_signature_file = "/tmp/corvane_zephyr_sig";

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The DER form (SEQUENCE of two INTEGERs) of a signature given as r and s in 128 hexadecimal digits.
std::string der_from_hex(const std::string& hex) {
  auto integer = [](std::string_view digits) {
    std::string bytes;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
      bytes.push_back(static_cast<char>(std::stoi(std::string(digits.substr(i, 2)), nullptr, 16)));
    }
    while (bytes.size() > 1 && bytes[0] == '\0' && !(static_cast<unsigned char>(bytes[1]) & 0x80))
      bytes.erase(0, 1);
    if (static_cast<unsigned char>(bytes[0]) & 0x80) bytes.insert(bytes.begin(), '\0');
    return std::string{'\x02', static_cast<char>(bytes.size())} + bytes;
  };
  std::string body = integer(std::string_view(hex).substr(0, 64)) + integer(std::string_view(hex).substr(64));
  return std::string{'\x30', static_cast<char>(body.size())} + body;
}

class ZephyrSigningSerial : public ::testing::Test {
protected:
  void SetUp() override {
    m_openssl = test::find_tool("openssl");
    if (m_openssl.empty()) GTEST_SKIP() << "openssl is not installed";
    if (const char* old = std::getenv("CORVANE_OPENSSL")) m_old_openssl = old;
    ::unsetenv("CORVANE_OPENSSL");
    // A key path with blanks, quotes and a dollar sign must reach openssl as one literal argument.
    m_key = m_sandbox.work() / "keys/it's a \"key\" $HOME.pem";
    fs::create_directories(m_key.parent_path());
    run_ok({m_openssl.string(), "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", m_key.string()});
    run_ok(
        {m_openssl.string(), "ec", "-in", m_key.string(), "-pubout", "-out", (m_sandbox.work() / "pub.pem").string()});
    use_key(m_key);
  }
  void TearDown() override {
    if (m_old_openssl)
      ::setenv("CORVANE_OPENSSL", m_old_openssl->c_str(), 1);
    else
      ::unsetenv("CORVANE_OPENSSL");
  }
  void run_ok(const std::vector<std::string>& args) {
    auto run = test::run_program(m_sandbox, args);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  }
  void use_key(std::optional<fs::path> key) {
    arguments::Cli options;
    options.secret_key = std::move(key);
    options.command = arguments::ZephyrCmds{};
    test::use_options(options);
  }
  // Sign, capturing what goes to standard output and standard error.
  Result<std::string> sign(const manifest::ManifestInfo& m, std::string* out = nullptr, std::string* err = nullptr) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto signature = sign_manifest_openssl(m);
    std::string o = ::testing::internal::GetCapturedStdout();
    std::string e = ::testing::internal::GetCapturedStderr();
    if (out) *out = o;
    if (err) *err = e;
    return signature;
  }
  // Whether openssl accepts `hex` as the signature of `message` by the fixture's key.
  bool openssl_verifies(const std::string& hex, const std::string& message) {
    auto sig = m_sandbox.write("sig.der", der_from_hex(hex));
    auto msg = m_sandbox.write("message.bin", message);
    auto run = test::run_program(m_sandbox,
                                 {m_openssl.string(), "dgst", "-sha256", "-verify",
                                  (m_sandbox.work() / "pub.pem").string(), "-signature", sig.string(), msg.string()});
    return run.exit_code == 0 && run.out == "Verified OK\n";
  }
  // A stand-in for openssl: a shell script that the signing runs through CORVANE_OPENSSL.
  fs::path fake_openssl(const std::string& body) {
    auto path = test::write_script(m_sandbox, "fake-openssl", body);
    ::setenv("CORVANE_OPENSSL", path.c_str(), 1);
    return path;
  }

  Sandbox m_sandbox;
  fs::path m_openssl;
  fs::path m_key;
  std::optional<std::string> m_old_openssl;
};

TEST_F(ZephyrSigningSerial, SignatureVerifiesWithOpenssl) {
  const auto m = test::sample_manifest();
  auto canonical = canonical_manifest_text(m);
  ASSERT_TRUE(canonical);
  std::string out;
  auto signature = sign(m, &out);
  ASSERT_TRUE(signature) << chain(signature.error()).back();
  EXPECT_EQ(out, "");
  ASSERT_EQ(signature->size(), 128u) << *signature;
  EXPECT_EQ(signature->find_first_not_of("0123456789abcdef"), std::string::npos) << *signature;
  EXPECT_EQ(read_all(k_message_file), *canonical);
  EXPECT_TRUE(openssl_verifies(*signature, *canonical));
  EXPECT_FALSE(openssl_verifies(*signature, *canonical + "\n"));

  // A shorter second manifest leaves exactly its own text in the message file.
  manifest::ManifestInfo small;
  small.id = "x";
  auto small_canonical = canonical_manifest_text(small);
  ASSERT_TRUE(small_canonical);
  auto second = sign(small);
  ASSERT_TRUE(second);
  EXPECT_EQ(read_all(k_message_file), *small_canonical);
  EXPECT_TRUE(openssl_verifies(*second, *small_canonical));
}

TEST_F(ZephyrSigningSerial, OpensslFromTheEnvironmentRunsEveryStep) {
  auto log = m_sandbox.work() / "calls.log";
  fake_openssl("printf '%s|' \"$@\" >> '" + log.string() + "'; echo >> '" + log.string() + "'\nexec " +
               m_openssl.string() + " \"$@\"\n");
  auto signature = sign(test::sample_manifest());
  ASSERT_TRUE(signature) << chain(signature.error()).back();
  EXPECT_EQ(read_all(log), "version|\n"
                           "dgst|-sha256|-sign|" +
                               m_key.string() +
                               "|-out|/tmp/corvane_zephyr_sig|/tmp/corvane_zephyr_payload|\n"
                               "asn1parse|-in|/tmp/corvane_zephyr_sig|-inform|DER|\n");
}

TEST_F(ZephyrSigningSerial, ExtractionPadsShortValues) {
  // r and s with leading zero bytes print shorter; each still gives 64 digits.
  fake_openssl("case \"$1\" in\n"
               "  asn1parse) printf '    0:d=0  hl=2 l=  40 cons: SEQUENCE\\n"
               "    2:d=1  hl=2 l=   3 prim: INTEGER           :0ABCDE\\n"
               "    7:d=1  hl=2 l=   1 prim: INTEGER           :7F\\n' ;;\n"
               "esac\n");
  auto signature = sign(test::sample_manifest());
  ASSERT_TRUE(signature) << chain(signature.error()).back();
  EXPECT_EQ(*signature, std::string(58, '0') + "0abcde" + std::string(62, '0') + "7f");
}

TEST_F(ZephyrSigningSerial, ToolCheckComesFirst) {
  use_key(m_sandbox.work() / "missing.pem");
  const std::string missing = (m_sandbox.work() / "no-such-openssl").string();
  ::setenv("CORVANE_OPENSSL", missing.c_str(), 1);
  std::string out;
  auto signature = sign(test::sample_manifest(), &out);
  ASSERT_FALSE(signature);
  EXPECT_EQ(chain(signature.error()), std::vector<std::string>{"openssl (" + missing + ") not correctly installed"});
  EXPECT_EQ(out, "");

  auto broken = fake_openssl("echo broken; exit 3\n");
  signature = sign(test::sample_manifest(), &out);
  ASSERT_FALSE(signature);
  EXPECT_EQ(chain(signature.error()),
            std::vector<std::string>{"openssl (" + broken.string() + ") not correctly installed"});
  EXPECT_EQ(out, "") << "the check's output is not shown";
}

TEST_F(ZephyrSigningSerial, MissingKeyPrintsInstructions) {
  // Our own earlier message file; it must not be touched.
  {
    auto first = sign(test::sample_manifest());
    ASSERT_TRUE(first);
  }
  const std::string before = read_all(k_message_file);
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
  EXPECT_EQ(read_all(k_message_file), before);

  // The default key lives in ~/.corvane.
  ::setenv("HOME", m_sandbox.home().c_str(), 1);
  use_key(std::nullopt);
  signature = sign(other, &out);
  ASSERT_FALSE(signature);
  EXPECT_NE(out.find("-out \"" + (m_sandbox.home() / ".corvane/signing.key").string() + "\"\n"), std::string::npos)
      << out;
}

TEST_F(ZephyrSigningSerial, UnknownHomeDirectory) {
  arguments::testing::fake_home_directory(std::nullopt);
  use_key(std::nullopt);
  std::string out;
  auto signature = sign(test::sample_manifest(), &out);
  arguments::testing::restore_home_lookup();
  ASSERT_FALSE(signature);
  EXPECT_EQ(chain(signature.error()), std::vector<std::string>{"can't read default zephyr private key"});
  EXPECT_EQ(out, "");
}

TEST_F(ZephyrSigningSerial, FailedCommandsEchoTheirStreams) {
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
  EXPECT_EQ(chain(signature.error()),
            (std::vector<std::string>{"ERR: failed signing", "the signature extracted from /tmp/corvane_zephyr_sig "
                                                             "is not 128 lowercase hexadecimal digits"}));
  EXPECT_EQ(err, "to err\n");

  fake_openssl("case \"$1\" in\n"
               "  dgst) echo 'dgst out'; echo 'dgst err' >&2; exit 1 ;;\n"
               "esac\n");
  signature = sign(test::sample_manifest(), &out, &err);
  ASSERT_FALSE(signature);
  EXPECT_EQ(out, "dgst out\n");
  EXPECT_EQ(err, "dgst err\n");
}

TEST_F(ZephyrSigningSerial, ExtractionThatIsNotUtf8) {
  // The system's rev refuses bytes that are not text, so a byte-transparent one stands in for it.
  test::write_script(m_sandbox, "rev", "exec cat\n");
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (m_sandbox.work().string() + ":" + old_path).c_str(), 1);
  fake_openssl("case \"$1\" in\n"
               "  asn1parse) printf '\\377:a\\n\\376:b\\n' ;;\n"
               "esac\n");
  auto signature = sign(test::sample_manifest());
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_FALSE(signature);
  EXPECT_EQ(chain(signature.error()), (std::vector<std::string>{"err string", "stream did not contain valid UTF-8"}));
}

TEST_F(ZephyrSigningSerial, ExtractionOfAnotherFormIsAFailure) {
  // rev refuses bytes that are not text in a UTF-8 locale, and the pipeline still ends with status 0.
  for (const char* listing : {"", "a:\\377\\nb:\\376\\n", "x: 1234\\ny: ABCDEFG\\nz: 12\\n"}) {
    fake_openssl(std::string("case \"$1\" in\n  asn1parse) printf '") + listing + "' ;;\nesac\n");
    auto signature = sign(test::sample_manifest());
    ASSERT_FALSE(signature) << listing;
    EXPECT_EQ(chain(signature.error()).front(), "ERR: failed signing") << listing;
  }
}

TEST_F(ZephyrSigningSerial, RefusesPlantedTemporaryFiles) {
  for (const fs::path& fixed : {k_message_file, k_signature_file}) {
    auto victim = m_sandbox.write("victim.txt", "precious");
    fs::remove(fixed);
    fs::create_symlink(victim, fixed);
    auto signature = sign(test::sample_manifest());
    fs::remove(fixed);
    ASSERT_FALSE(signature) << fixed;
    EXPECT_EQ(chain(signature.error()),
              std::vector<std::string>{"Refusing to use \"" + fixed.string() +
                                       "\": it is not a regular file owned by the current user (a symbolic link or "
                                       "another user's file)"});
    EXPECT_EQ(m_sandbox.read(victim), "precious") << fixed;

    if (::geteuid() == 0) {
      // A file that another user put there first.
      { std::ofstream(fixed) << "planted"; }
      ASSERT_EQ(::chown(fixed.c_str(), 65534, 65534), 0);
      signature = sign(test::sample_manifest());
      ASSERT_FALSE(signature) << fixed;
      EXPECT_NE(chain(signature.error()).front().find("Refusing to use"), std::string::npos);
      EXPECT_EQ(read_all(fixed), "planted");
      fs::remove(fixed);
    }
  }
  EXPECT_TRUE(sign(test::sample_manifest())) << "the files are created afresh";
}

} // namespace
} // namespace cvk::signing
