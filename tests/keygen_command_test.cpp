// `cvk keygen` through the binary.
#include "signing/minisign.hpp"
#include "signing/sign.hpp"

#include "support/sandbox.hpp"
#include "support/signing.hpp"
#include "support/stdout_lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cvk::signing {
namespace {

using test::permissions_of;
using test::quoted;
using test::Sandbox;
using test::use_options;

// Checks keygen against the real minisign tool, so that the key file, its password encryption and
// the signatures are judged by an independent implementation. Without the tool the whole test is
// skipped, including the reuse and wrong-password checks at its end, which don't need it.
TEST(KeygenCommand, KeyFromKeygenSignsForMinisign) {
  auto minisign_tool = test::find_tool("minisign");
  if (minisign_tool.empty()) GTEST_SKIP() << "minisign is not installed";
  Sandbox sandbox;
  auto run = test::run_cvk(sandbox, {"--password", "pass word", "keygen"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  const auto key_path = sandbox.home() / ".minisign/minisign.key";
  EXPECT_EQ(run.out, "New minisign private key generated at: " + quoted(key_path) + "\n");
  EXPECT_EQ(run.err, "");
  // The mode is compared exactly: owner read and write for the key, owner only for its directory,
  // so a looser or a tighter mode both fail.
  EXPECT_EQ(permissions_of(key_path), 0600u);
  EXPECT_EQ(permissions_of(key_path.parent_path()), 0700u);

  // minisign itself derives the public key from the file.
  auto recreated = test::run_program(
      sandbox,
      {minisign_tool.string(), "-R", "-s", key_path.string(), "-p", (sandbox.work() / "minisign.pub").string()},
      {.stdin_text = "pass word\n"});
  ASSERT_EQ(recreated.exit_code, 0) << recreated.out << recreated.err;
  std::string pub_file = sandbox.read("minisign.pub");
  // A minisign public key file holds a comment line, then the base64 key. This drops everything
  // through the first newline, and the next statement cuts at the second, leaving the bare key
  // that -P takes.
  std::string public_key = pub_file.substr(pub_file.find('\n') + 1);
  public_key = public_key.substr(0, public_key.find('\n'));

  // Sign through the signing operation with the key keygen made.
  signing::SigningSettings options;
  options.secret_key = key_path;
  options.password = "pass word";
  use_options(options);
  const auto manifest = test::sample_manifest();
  auto signature = sign_manifest(manifest, test::options_in_use(), test::stdout_lines());
  ASSERT_TRUE(signature) << signature.error().message();
  auto canonical = canonical_manifest_text(manifest);
  ASSERT_TRUE(canonical);
  auto file = sandbox.write("canonical.txt", *canonical);
  // With -Vm and no -x, minisign looks for the signature in the message's name plus ".minisig", so
  // these two names must stay paired. The signature comes back as base64 of that file's content,
  // hence the decoding.
  sandbox.write("canonical.txt.minisig", *minisign::base64_decode(*signature));
  auto verified = test::run_program(sandbox, {minisign_tool.string(), "-Vm", file.string(), "-P", public_key});
  EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
  // One added space must break verification, which shows that the success above depended on the
  // exact canonical bytes.
  sandbox.write("canonical.txt", *canonical + " ");
  EXPECT_NE(test::run_program(sandbox, {minisign_tool.string(), "-Vm", file.string(), "-P", public_key}).exit_code, 0);

  // The second keygen reuses the key; a wrong password is refused and leaves the file alone.
  const std::string before = sandbox.read(key_path);
  run = test::run_cvk(sandbox, {"--password", "pass word", "keygen"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "Reusing existing minisign key at " + quoted(key_path) + "\n");
  run = test::run_cvk(sandbox, {"keygen"}, {.env = {{"CORVANE_KEY_PASS", "not it"}}});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err,
            "Error: invalid private key at supplied path\n\nCaused by:\n    0: cannot decrypt the secret key " +
                quoted(key_path) + "\n    1: Wrong password for that key\n");
  EXPECT_EQ(sandbox.read(key_path), before);
}

// "my.key" has no directory part, so its parent path is empty and keygen must still succeed. The
// message repeats the path as typed, while the file lands in the sandbox's working directory.
TEST(KeygenCommand, BareFileNameIsCreatedInTheWorkingDirectory) {
  Sandbox sandbox;
  auto run = test::run_cvk(sandbox, {"--secret-key", "my.key", "--password", "p", "keygen"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "New minisign private key generated at: \"my.key\"\n");
  EXPECT_EQ(permissions_of(sandbox.work() / "my.key"), 0600u);
}

} // namespace
} // namespace cvk::signing
