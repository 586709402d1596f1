/*
 * Runs provide_public_key with the local, external and remote signing methods and checks the key
 * it returns, the exact text it prints and its chain of error messages. The tests build a
 * SigningSettings and pass it through provide, which installs the options, captures standard
 * output around the call and returns the Result. The local tests work in a Sandbox and read a new
 * key file back with the minisign code, so the returned key is compared with what is on disk. The
 * remote tests share a fixture whose fake backend answers and records requests, so the order and
 * number of calls are checked as well.
 */
#include "signing/keys.hpp"
#include "signing/minisign.hpp"
#include "signing/sign.hpp"
#include "util/home.hpp"

#include "util/files.hpp"

#include "support/fake_backend.hpp"
#include "support/sandbox.hpp"
#include "support/signing.hpp"
#include "support/stdout_lines.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>

namespace cvk::signing {
namespace {

using test::chain;
using test::permissions_of;
using test::quoted;
using test::Sandbox;
using test::use_options;

// The options are installed first because provide_public_key is given options_in_use(), not the
// argument itself. `printed` may be null; otherwise it is assigned, not appended to, so a string
// used for several calls holds only the output of the last one.
Result<std::string> provide(signing::SigningSettings options, std::string* printed = nullptr) {
  use_options(std::move(options));
  ::testing::internal::CaptureStdout();
  auto key = provide_public_key(test::options_in_use(), test::stdout_lines());
  std::string out = ::testing::internal::GetCapturedStdout();
  if (printed) *printed = out;
  return key;
}

// signing_method keeps its default, which the local tests rely on to select the local method.
// Without a key path the default place under the home directory is used.
signing::SigningSettings local_options(std::optional<std::filesystem::path> key, std::optional<std::string> password) {
  signing::SigningSettings options;
  options.secret_key = std::move(key);
  options.password = std::move(password);
  return options;
}

// The public key that the key file at `path` holds, read with the minisign format code.
std::string public_key_of(const std::filesystem::path& path, std::string_view password) {
  // The ASSERT_ macros return without a value and cannot be used in a function that returns a
  // string. A file that cannot be read is therefore recorded as a failure and goes on as empty
  // text, which does not parse, and the empty result then fails the caller's comparison too.
  auto text = read_file(path);
  EXPECT_TRUE(text);
  auto parsed = minisign::parse_secret_key_file(text.value_or(""));
  EXPECT_TRUE(parsed);
  if (!parsed) return "";
  auto key = minisign::decrypt_secret_key(*parsed, SecretBytes(password));
  EXPECT_TRUE(key);
  return key ? minisign::public_key_text(*key) : "";
}

TEST(ProvidePublicKey, RefusesUnknownMethods) {
  // The method name is matched exactly: a capital letter, a trailing space and an empty name are
  // refused. A public key is set so that the refusal cannot come from a missing one.
  for (const char* method : {"Local", "REMOTE", "external ", ""}) {
    signing::SigningSettings options;
    options.signing_method = method;
    options.public_key = "pk";
    auto key = provide(options);
    ASSERT_FALSE(key) << method;
    EXPECT_EQ(chain(key.error()), std::vector<std::string>{"invalid signing method"});
  }
}

// ---------------------------------------------------------------------------------------------------------
// Local method

TEST(LocalKeys, CreatesAPrivateKeyInPrivateDirectories) {
  Sandbox sandbox;
  // Neither directory exists yet, so both levels have to be made, and both must be closed to other
  // users, not just the inner one.
  const auto key_path = sandbox.work() / "deep/er/minisign.key";
  std::string printed;
  auto public_key = provide(local_options(key_path, "secret pw"), &printed);
  ASSERT_TRUE(public_key) << public_key.error().message();
  EXPECT_EQ(printed, "New minisign private key generated at: " + quoted(key_path) + "\n");
  EXPECT_EQ(permissions_of(key_path), 0600u);
  EXPECT_EQ(permissions_of(sandbox.work() / "deep"), 0700u);
  EXPECT_EQ(permissions_of(sandbox.work() / "deep/er"), 0700u);
  EXPECT_EQ(*public_key, public_key_of(key_path, "secret pw"));
  // The decoded public key starts with its two algorithm bytes, before the key id and the key.
  EXPECT_EQ(minisign::base64_decode(*public_key)->substr(0, 2), "Ed");
}

TEST(LocalKeys, ReusesAnExistingKeyUntouched) {
  Sandbox sandbox;
  const auto key_path = sandbox.work() / "k.key";
  auto created = provide(local_options(key_path, "pw"));
  ASSERT_TRUE(created);
  const std::string before = sandbox.read(key_path);

  std::string printed;
  auto reused = provide(local_options(key_path, "pw"), &printed);
  ASSERT_TRUE(reused) << reused.error().message();
  EXPECT_EQ(*reused, *created);
  EXPECT_EQ(printed, "Reusing existing minisign key at " + quoted(key_path) + "\n");

  // The password differs only in the case of one letter. The reuse message must not appear before
  // the key has been opened, so `printed`, which still holds the text of the previous call, has to
  // come back empty.
  auto wrong = provide(local_options(key_path, "pW"), &printed);
  ASSERT_FALSE(wrong);
  // chain lists the messages from the outermost context down to the root cause.
  EXPECT_EQ(chain(wrong.error()), (std::vector<std::string>{"invalid private key at supplied path",
                                                            "cannot decrypt the secret key " + quoted(key_path),
                                                            "Wrong password for that key"}));
  EXPECT_EQ(printed, "");
  EXPECT_EQ(sandbox.read(key_path), before);
}

TEST(LocalKeys, Failures) {
  Sandbox sandbox;
  const auto file = sandbox.write("plain-file", "x");
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is no continuation byte, so the text is invalid
  // from the start.
  const auto not_utf8 = sandbox.write("bad.key", "\xc3\x28\n");
  // A dangling link is no entry for the existence check, but the key is never written through it.
  const auto dangling = sandbox.work() / "dangling.key";
  std::filesystem::create_symlink(sandbox.work() / "target-of-link", dangling);
  struct Case {
    std::filesystem::path key;
    std::vector<std::string> expected;
  };
  // The first two keys lie below a regular file, so making their parent directory fails; the
  // message names the directory that was wanted, not the key. The sandbox directory itself exists
  // but cannot be read as a file, and "x" is a single line with no key line after it.
  const Case cases[] = {
      {file / "k.key", {"Cannot create directory " + quoted(file), "Not a directory (os error 20)"}},
      {file / "sub/k.key", {"Cannot create directory " + quoted(file / "sub"), "Not a directory (os error 20)"}},
      {dangling, {"Private key already exists at path " + quoted(dangling) + " -- refusing to overwrite"}},
      {not_utf8, {"invalid private key at supplied path", quoted(not_utf8) + ": stream did not contain valid UTF-8"}},
      {sandbox.work(),
       {"invalid private key at supplied path", "\"" + sandbox.work().string() + "\": Is a directory (os error 21)"}},
      {file, {"invalid private key at supplied path", quoted(file) + ": secret key file has no key line"}},
  };
  for (const auto& c : cases) {
    std::string printed;
    auto key = provide(local_options(c.key, "pw"), &printed);
    ASSERT_FALSE(key) << c.key;
    EXPECT_EQ(chain(key.error()), c.expected) << c.key;
    EXPECT_EQ(printed, "") << c.key;
  }
  EXPECT_FALSE(std::filesystem::exists(sandbox.work() / "target-of-link"));
  EXPECT_EQ(sandbox.read(file), "x");
}

TEST(LocalKeys, UnknownHomeDirectory) {
  // The lookup is restored before the first assertion, because a failing ASSERT_ leaves the test
  // at once and the fake would stay in place for the tests that follow.
  cvk::testing::fake_home_directory(std::nullopt);
  auto key = provide(local_options(std::nullopt, "pw"));
  cvk::testing::restore_home_lookup();
  ASSERT_FALSE(key);
  EXPECT_EQ(chain(key.error()), std::vector<std::string>{"can't read default minisign private key"});
}

TEST(LocalKeys, QuotedPathFormInMessages) {
  Sandbox sandbox;
  const auto key_path = sandbox.work() / "odd \"name\"\t\\.key";
  std::string printed;
  ASSERT_TRUE(provide(local_options(key_path, ""), &printed));
  EXPECT_EQ(printed,
            "New minisign private key generated at: \"" + sandbox.work().string() + "/odd \\\"name\\\"\\t\\\\.key\"\n");
}

// ---------------------------------------------------------------------------------------------------------
// External method

TEST(ExternalKeys, UsesTheGivenKeyUnchanged) {
  signing::SigningSettings options;
  options.signing_method = "external";
  // The spaces at both ends show that the key is neither trimmed nor checked for its format.
  options.public_key = " RWQ key as given ";
  std::string printed;
  auto key = provide(options, &printed);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, " RWQ key as given ");
  EXPECT_EQ(printed, "Using public key provided\n RWQ key as given \n");

  // provide takes its settings by value, so `options` still selects the external method and lacks
  // only the key.
  options.public_key.reset();
  key = provide(options);
  ASSERT_FALSE(key);
  EXPECT_EQ(chain(key.error()), std::vector<std::string>{"no public key defined"});
}

// ---------------------------------------------------------------------------------------------------------
// Remote method

class RemoteKeys : public ::testing::Test {
protected:
  Result<std::string> fetch(std::string* printed = nullptr, std::optional<std::string> token = "tok") {
    signing::SigningSettings options;
    options.signing_method = "remote";
    // The token is copied here and moved only into the session two lines below; the other way
    // round, this field would get a moved-from value. With std::nullopt both stay unset.
    options.token = token;
    options.session.base_url = m_backend.url();
    options.session.token = std::move(token);
    return provide(options, printed);
  }
  // The method and path of each request, in order.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& r : m_backend.requests())
      out.push_back(r.method + " " + r.target);
    return out;
  }
  // GoogleTest builds a new fixture for each test, so replies and recorded requests do not carry
  // over from one test to the next.
  test::FakeBackend m_backend;
};

TEST_F(RemoteKeys, ExistingKeyNeedsNoGeneration) {
  m_backend.on("GET", "/tokens/ota_signing_pubkey", test::Reply{200, "BASE64PEM=="});
  std::string printed;
  auto key = fetch(&printed);
  ASSERT_TRUE(key) << key.error().message();
  // The reply body is used as it is, with "ecdsa:" put in front.
  EXPECT_EQ(*key, "ecdsa:BASE64PEM==");
  EXPECT_EQ(printed, "Public key fetched successfully\necdsa:BASE64PEM==\n");
  EXPECT_EQ(calls(), std::vector<std::string>{"GET /tokens/ota_signing_pubkey"});
  auto requests = m_backend.requests();
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(requests[0].body, "");
}

TEST_F(RemoteKeys, EmptyReplyAsksForGenerationThenFetchesAgain) {
  int gets = 0;
  // The counter makes the first fetch return an empty body, meaning that no key exists yet, and
  // later ones return the new key.
  m_backend.on("GET", "/tokens/ota_signing_pubkey", [&](const test::RecordedRequest&) {
    return test::Reply{200, gets++ == 0 ? "" : "NEWKEY"};
  });
  m_backend.on("POST", "/tokens/ota_signing_pubkey", test::Reply{200, "ignored"});
  std::string printed;
  auto key = fetch(&printed);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(*key, "ecdsa:NEWKEY");
  // The empty first fetch prints nothing; success is reported once, for the fetch that brought the
  // key.
  EXPECT_EQ(printed, "New remote keypair generated successfully\nPublic key fetched successfully\necdsa:NEWKEY\n");
  EXPECT_EQ(calls(), (std::vector<std::string>{"GET /tokens/ota_signing_pubkey", "POST /tokens/ota_signing_pubkey",
                                               "GET /tokens/ota_signing_pubkey"}));
  EXPECT_EQ(m_backend.requests()[1].body, "");
}

TEST_F(RemoteKeys, GenerationOutcomes) {
  m_backend.on("GET", "/tokens/ota_signing_pubkey", test::Reply{200, ""});

  m_backend.on("POST", "/tokens/ota_signing_pubkey", test::Reply{201, ""});
  auto key = fetch();
  ASSERT_FALSE(key);
  EXPECT_EQ(chain(key.error()), std::vector<std::string>{"Failed to generate remote keypair"});
  // A 201 answer to the generation request ends the run: one GET and one POST, with no second
  // fetch.
  EXPECT_EQ(calls().size(), 2u);

  // A refused generation is passed over: the second fetch decides, even when it is empty.
  m_backend.clear_requests();
  m_backend.on("POST", "/tokens/ota_signing_pubkey", test::Reply{500, "boom"});
  std::string printed;
  key = fetch(&printed);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(*key, "ecdsa:");
  EXPECT_EQ(printed, "Public key fetched successfully\necdsa:\n");
  // The request list was cleared before this run, so the count covers GET, POST and GET of this
  // run only.
  EXPECT_EQ(calls().size(), 3u);
}

TEST_F(RemoteKeys, Failures) {
  auto key = fetch(nullptr, std::nullopt);
  ASSERT_FALSE(key);
  EXPECT_EQ(chain(key.error()), std::vector<std::string>{"no token defined"});
  // The missing token is noticed before anything is sent.
  EXPECT_TRUE(m_backend.requests().empty());

  m_backend.on("GET", "/tokens/ota_signing_pubkey", test::Reply{403, "no"});
  key = fetch();
  ASSERT_FALSE(key);
  auto messages = chain(key.error());
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "failed to obtain public key");
  EXPECT_NE(messages[1].find("status code 403"), std::string::npos) << messages[1];

  // The second fetch fails with the same message.
  int gets = 0;
  // The first fetch is empty, generation succeeds, and the fetch after it gets a 502.
  m_backend.on("GET", "/tokens/ota_signing_pubkey", [&](const test::RecordedRequest&) {
    return gets++ == 0 ? test::Reply{200, ""} : test::Reply{502, ""};
  });
  m_backend.on("POST", "/tokens/ota_signing_pubkey", test::Reply{200, ""});
  key = fetch();
  ASSERT_FALSE(key);
  EXPECT_EQ(chain(key.error()).front(), "failed to obtain public key");
}

} // namespace
} // namespace cvk::signing
