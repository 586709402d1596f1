/*
 * Checks the minisign key and signature formats field by field, and then against the minisign
 * program itself. The format tests generate a key pair, turn it into key file text and read it
 * back, sometimes after changing a few bytes. Reading has two stages: parse_secret_key_file checks
 * the layout and the algorithm names, while decrypt_secret_key finds a wrong password, a damaged
 * key or an excessive memory limit. Keys stored in the clear go through the same stages without a
 * password. The MinisignTool tests run the installed program in a sandbox, in both directions, and
 * are skipped where it is not found.
 */
#include "signing/minisign.hpp"

#include "support/sandbox.hpp"
#include "support/signing.hpp"

#include <gtest/gtest.h>

#include <sodium.h>

#include <cstring>
#include <string>
#include <vector>

namespace cvk::signing::minisign {
namespace {

using test::chain;
using test::find_tool;
using test::run_program;
using test::Sandbox;

SecretBytes pw(std::string_view text) { return SecretBytes(text); }

TEST(MinisignFormat, Base64KnownAnswers) {
  // RFC 4648 section 10, plus bytes that use the last two alphabet characters.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"},
  };
  // Each pair is checked in both directions. In the last one the bits of FB FF BF split into the
  // six-bit values 62, 63, 62, 63, which are "+", "/", "+", "/".
  for (const auto& [raw, encoded] : cases) {
    EXPECT_EQ(base64_encode(raw), encoded);
    auto decoded = base64_decode(encoded);
    ASSERT_TRUE(decoded) << encoded;
    EXPECT_EQ(*decoded, raw);
  }
  // Decoding is strict: missing or surplus padding, stray characters and the URL-safe alphabet are
  // refused. A trailing newline is refused too, so a line must be cut from its file without its
  // line end before it is decoded.
  for (std::string_view bad : {"Zg", "Zg=", "Z===", "Zm9v!", "Zm9v\n", "-_-_"}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}

TEST(MinisignFormat, SecretKeyFileLayout) {
  KeyPair key = generate_key_pair();
  auto text = secret_key_file_text(key, pw("correct horse"));
  ASSERT_TRUE(text) << text.error().message();
  const std::string prefix = "untrusted comment: rsign encrypted secret key\n";
  ASSERT_EQ(text->substr(0, prefix.size()), prefix);
  ASSERT_EQ(text->back(), '\n');
  // The last character is the newline checked above; it is left out because base64_decode would
  // refuse it.
  std::string line = text->substr(prefix.size(), text->size() - prefix.size() - 1);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  auto raw = base64_decode(line);
  ASSERT_TRUE(raw);
  // The fields are 6 bytes of algorithm names, 32 of salt, 8 for each of the two limits, 8 of key
  // id, 64 of secret key and 32 of checksum: 6 + 32 + 16 + 8 + 64 + 32 = 158. The offsets used
  // below follow from this, such as 6 + 32 = 38 for the limits and 54 for the key id.
  ASSERT_EQ(raw->size(), 158u);
  EXPECT_EQ(raw->substr(0, 6), "EdScB2");
  // opslimit 1048576 and memlimit 33554432, little endian, after the 32-byte salt.
  EXPECT_EQ(raw->substr(38, 16), std::string("\x00\x00\x10\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x00\x00\x00", 16));
  // The key id and the secret key are not stored in the clear.
  std::string id(reinterpret_cast<const char*>(key.key_id.data()), key.key_id.size());
  EXPECT_NE(raw->substr(54, 8), id);
  EXPECT_EQ(raw->find(std::string(key.secret_key.view())), std::string::npos);

  auto parsed = parse_secret_key_file(*text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->opslimit, k_opslimit);
  EXPECT_EQ(parsed->memlimit, k_memlimit);
  auto opened = decrypt_secret_key(*parsed, pw("correct horse"));
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->key_id, key.key_id);
  // Comparing inside EXPECT_TRUE keeps the key bytes out of the message if the check fails.
  EXPECT_TRUE(opened->secret_key == key.secret_key);
  EXPECT_EQ(public_key_text(*opened), public_key_text(key));

  // Two files of one key differ by their salt.
  auto again = secret_key_file_text(key, pw("correct horse"));
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *text);
}

TEST(MinisignFormat, WrongPasswordIsDetected) {
  KeyPair key = generate_key_pair();
  auto text = secret_key_file_text(key, pw("right"));
  ASSERT_TRUE(text);
  auto parsed = parse_secret_key_file(*text);
  ASSERT_TRUE(parsed);
  // Parsing takes no password, so a wrong one can only show up in decrypt_secret_key. "Right"
  // differs from the real password just in its first letter.
  for (std::string_view wrong : {"wrong", "Right"}) {
    auto opened = decrypt_secret_key(*parsed, pw(wrong));
    ASSERT_FALSE(opened) << wrong;
    EXPECT_EQ(opened.error().message(), "Wrong password for that key");
  }
  // The empty password is a password like any other.
  auto empty = secret_key_file_text(key, pw(""));
  ASSERT_TRUE(empty);
  auto parsed_empty = parse_secret_key_file(*empty);
  ASSERT_TRUE(parsed_empty);
  EXPECT_TRUE(decrypt_secret_key(*parsed_empty, pw("")));
}

TEST(MinisignFormat, PublicKeyLine) {
  KeyPair key = generate_key_pair();
  auto raw = base64_decode(public_key_text(key));
  ASSERT_TRUE(raw);
  // Two algorithm bytes, the 8-byte key id and the 32-byte public key. As 42 is a multiple of 3,
  // the Base64 text is 56 characters long and has no padding.
  ASSERT_EQ(raw->size(), 42u);
  EXPECT_EQ(raw->substr(0, 2), "Ed");
  EXPECT_EQ(raw->substr(2, 8), std::string(reinterpret_cast<const char*>(key.key_id.data()), 8));
  // libsodium keeps the public key in the second half of the secret key.
  EXPECT_EQ(raw->substr(10), std::string(key.secret_key.view().substr(32)));
}

TEST(MinisignFormat, RejectsMalformedKeyFiles) {
  KeyPair key = generate_key_pair();
  auto good = secret_key_file_text(key, pw("x"));
  ASSERT_TRUE(good);
  std::string comment = good->substr(0, good->find('\n') + 1);
  std::string raw = *base64_decode(good->substr(comment.size(), good->size() - comment.size() - 1));
  auto with_raw = [&](std::string bytes) { return comment + base64_encode(bytes) + "\n"; };
  // Overwrites as many bytes as `what` holds, so the length stays 158 and the other fields keep
  // their offsets. Only the field under test can then cause the refusal.
  auto replaced = [&](std::size_t at, std::string_view what) {
    std::string copy = raw;
    copy.replace(at, what.size(), what);
    return with_raw(copy);
  };
  struct Case {
    std::string text;
    std::string message;
  };
  // Offsets 0, 2 and 4 hold the names of the signature, key derivation and checksum algorithms.
  // Two zero bytes at offset 2 mark a key stored in the clear, so a single zero byte there must
  // not pass for that mark. Lengths 157 and 159 are one byte to either side of the right one.
  const Case cases[] = {
      {"", "secret key file has no key line"},
      {"untrusted comment: only a comment", "secret key file has no key line"},
      {comment + "not base64!\n", "secret key line is not valid Base64"},
      {with_raw(raw.substr(0, 157)), "secret key has an unexpected length"},
      {with_raw(raw + "x"), "secret key has an unexpected length"},
      {replaced(0, "ED"), "unsupported signature algorithm in secret key"},
      {replaced(2, "SC"), "unsupported key derivation algorithm in secret key"},
      {replaced(2, std::string("\0c", 2)), "unsupported key derivation algorithm in secret key"},
      {replaced(4, "B3"), "unsupported checksum algorithm in secret key"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_secret_key_file(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().message(), c.message) << c.text;
  }
  // A key line ended by CR LF is read as well.
  std::string crlf = *good;
  // Puts the CR just before the final newline.
  crlf.insert(crlf.size() - 1, "\r");
  EXPECT_TRUE(parse_secret_key_file(crlf));
  // A planted file must not make the key derivation take all memory.
  std::string greedy = raw;
  // The memory limit fills bytes 46 to 53, lowest byte first, so a 1 in byte 53 adds 2^56 to the
  // value already there.
  greedy[53] = '\x01'; // memlimit 2^56
  // The parser accepts the large limit; it is decrypt_secret_key that has to refuse it.
  auto parsed = parse_secret_key_file(with_raw(greedy));
  ASSERT_TRUE(parsed);
  auto opened = decrypt_secret_key(*parsed, pw("x"));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "key derivation memory limit too large");
}

// The text of a key file that keeps `key` in the clear, as `minisign -G -W` writes one: no key derivation, a
// zero salt and limits, and the given checksum (minisign writes zeros).
std::string clear_key_file(const KeyPair& key, const std::string& checksum = std::string(k_checksum_bytes, '\0')) {
  // The explicit length 6 keeps the zero bytes, which would otherwise end the literal after "Ed".
  // The 16 zeros after the salt are the two 8-byte limits, so the key id and the secret key land
  // at the same offsets as in an encrypted file.
  std::string raw = std::string("Ed\0\0B2", 6) + std::string(k_salt_bytes + 16, '\0');
  raw.append(reinterpret_cast<const char*>(key.key_id.data()), key.key_id.size());
  raw.append(key.secret_key.view());
  return "untrusted comment: minisign encrypted secret key\n" + base64_encode(raw + checksum) + "\n";
}

TEST(MinisignFormat, KeyStoredInTheClearOpensWithoutAPassword) {
  KeyPair key = generate_key_pair();
  // The checksum that a writer which stores one in a clear key would store: BLAKE2b-256 of "Ed", id, key.
  auto checksum_of = [&](const KeyPair& k) {
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(k.key_id.data()), k.key_id.size());
    raw.append(k.secret_key.view());
    unsigned char digest[k_checksum_bytes];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(raw.data()), raw.size(), nullptr,
                       0);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
  };

  // A checksum of zeros counts as not stored and is accepted, while any other has to match the
  // key.
  for (const std::string& text : {clear_key_file(key), clear_key_file(key, checksum_of(key))}) {
    auto parsed = parse_secret_key_file(text);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_FALSE(needs_password(*parsed));
    // Any password, the empty one included, is passed over.
    for (std::string_view password : {"", "anything"}) {
      auto opened = decrypt_secret_key(*parsed, pw(password));
      ASSERT_TRUE(opened) << opened.error().message();
      EXPECT_EQ(public_key_text(*opened), public_key_text(key));
      EXPECT_TRUE(opened->secret_key == key.secret_key);
    }
  }
  auto encrypted = secret_key_file_text(key, pw(""));
  ASSERT_TRUE(encrypted);
  // An empty password is not the same as no password: this file still names a key derivation, so a
  // password has to be supplied even if it is empty.
  EXPECT_TRUE(needs_password(*parse_secret_key_file(*encrypted)));

  // Without a password nothing else shows a damaged key: a changed byte of the seed, of the public half or of
  // a stored checksum is refused, never signed with.
  struct Case {
    std::string text;
    std::string cause;
  };
  // Flips one bit of the secret key. Its first 32 bytes are the seed and the other 32 the public
  // key, so offset 3 damages the seed and offset 40 the public half.
  auto changed_key = [&](std::size_t at) {
    KeyPair copy;
    copy.key_id = key.key_id;
    std::memcpy(copy.secret_key.data(), key.secret_key.data(), k_secret_key_bytes);
    copy.secret_key.data()[at] ^= 0x01;
    return copy;
  };
  std::string wrong_checksum = checksum_of(key);
  wrong_checksum[7] ^= 0x01;
  // The first two keys have a zero checksum, so the damage can show only when the public half is
  // compared with the one the seed gives. The last has a damaged seed under the checksum of the
  // sound key; both checks could refuse it, and the expected cause shows that the checksum is
  // compared first.
  const Case cases[] = {
      {clear_key_file(changed_key(3)), "its public half does not belong to its secret part"},
      {clear_key_file(changed_key(40)), "its public half does not belong to its secret part"},
      {clear_key_file(key, wrong_checksum), "its checksum does not match the key"},
      {clear_key_file(changed_key(3), checksum_of(key)), "its checksum does not match the key"},
  };
  for (const auto& c : cases) {
    // The layout is intact, so parsing succeeds and the damage is found on opening.
    auto parsed = parse_secret_key_file(c.text);
    ASSERT_TRUE(parsed);
    auto opened = decrypt_secret_key(*parsed, pw(""));
    ASSERT_FALSE(opened) << c.cause;
    EXPECT_EQ(chain(opened.error()), (std::vector<std::string>{"the secret key file is damaged", c.cause}));
  }
}

// Finds the installed minisign and gives each test a sandbox of its own. Skipping in SetUp also
// keeps the test body from running, so the tests can rely on m_minisign being set.
class MinisignTool : public ::testing::Test {
protected:
  void SetUp() override {
    m_minisign = find_tool("minisign");
    if (m_minisign.empty()) GTEST_SKIP() << "minisign is not installed";
  }
  // Write `message` and its signature file, then ask minisign to verify them with `public_key`.
  test::RunResult verify(const std::string& message, const std::string& signature_text, const std::string& public_key) {
    // minisign looks for the signature in the message's file name with ".minisig" added, so the
    // two names must stay in step. Each call replaces both files, which lets a test verify several
    // variants in turn.
    auto file = m_sandbox.write("message.txt", message);
    m_sandbox.write("message.txt.minisig", signature_text);
    return run_program(m_sandbox, {m_minisign.string(), "-Vm", file.string(), "-P", public_key});
  }
  Sandbox m_sandbox;
  std::filesystem::path m_minisign;
};

TEST_F(MinisignTool, VerifiesOurSignatures) {
  KeyPair key = generate_key_pair();
  const std::string message = R"({"comment":null,"id":"x","files":[]})";
  auto signature = signature_file_text(key, message, "signature from rsign secret key", "timestamp:1700000000");
  ASSERT_TRUE(signature);
  auto ok = verify(message, *signature, public_key_text(key));
  EXPECT_EQ(ok.exit_code, 0) << ok.out << ok.err;
  EXPECT_NE(ok.out.find("Trusted comment: timestamp:1700000000"), std::string::npos) << ok.out;

  // A changed byte of the message, a changed trusted comment and another key all fail.
  std::string changed = message;
  // Index 5 is the second "m" of "comment"; flipping its lowest bit turns it into "l".
  changed[5] ^= 0x01;
  EXPECT_NE(verify(changed, *signature, public_key_text(key)).exit_code, 0);
  std::string forged = *signature;
  // The replacement has the same length, and the trusted comment is covered by a signature of its
  // own, so changing the time alone must make the check fail.
  forged.replace(forged.find("1700000000"), 10, "1800000000");
  EXPECT_NE(verify(message, forged, public_key_text(key)).exit_code, 0);
  EXPECT_NE(verify(message, *signature, public_key_text(generate_key_pair())).exit_code, 0);
}

TEST_F(MinisignTool, SignsWithOurSecretKeyFile) {
  KeyPair key = generate_key_pair();
  auto key_text = secret_key_file_text(key, pw("tool password"));
  ASSERT_TRUE(key_text);
  auto key_file = m_sandbox.write("our.key", *key_text);
  // The length is given because the data holds a zero byte: 7 + 1 + 5 = 13.
  auto file = m_sandbox.write("data.bin", std::string("payload\0bytes", 13));
  // minisign reads the password from standard input when that is not a terminal.
  auto signed_run = run_program(m_sandbox, {m_minisign.string(), "-S", "-s", key_file.string(), "-m", file.string()},
                                {.stdin_text = "tool password\n"});
  ASSERT_EQ(signed_run.exit_code, 0) << signed_run.out << signed_run.err;
  // Signing left the signature beside the data file as data.bin.minisig, where this call finds it.
  auto verified = run_program(m_sandbox, {m_minisign.string(), "-Vm", file.string(), "-P", public_key_text(key)});
  EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;

  auto refused = run_program(m_sandbox, {m_minisign.string(), "-S", "-s", key_file.string(), "-m", file.string()},
                             {.stdin_text = "not it\n"});
  EXPECT_NE(refused.exit_code, 0);
}

TEST_F(MinisignTool, KeyItMakesWithoutAPasswordSignsHere) {
  const auto secret = m_sandbox.work() / "clear.key";
  const auto pub = m_sandbox.work() / "clear.pub";
  auto made = run_program(m_sandbox, {m_minisign.string(), "-G", "-W", "-s", secret.string(), "-p", pub.string()});
  ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
  auto parsed = parse_secret_key_file(m_sandbox.read(secret));
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_FALSE(needs_password(*parsed));
  // open_clear_key takes no password, so the check above that none is needed comes first.
  auto key = open_clear_key(*parsed);
  ASSERT_TRUE(key) << key.error().message();
  const std::string pub_file = m_sandbox.read(pub);
  // The first line of the public key file is a comment; the key is the 56 characters after it.
  const std::string public_key = pub_file.substr(pub_file.find('\n') + 1, 56);
  EXPECT_EQ(public_key_text(*key), public_key);

  const std::string message = "signed with a key that has no password";
  auto signature = signature_file_text(*key, message, "signature from rsign secret key", "timestamp:1700000000");
  ASSERT_TRUE(signature);
  // Closes the circle: the program made the key, this code signed with it, and the program checks
  // the result against the public key it wrote itself.
  auto checked = verify(message, *signature, public_key);
  EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
}

} // namespace
} // namespace cvk::signing::minisign
