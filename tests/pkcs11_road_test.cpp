// The road of docs/signing.md with a key in a PKCS#11 token: a SoftHSM2 token and key made as the page says,
// examples/signers/pkcs11-ecdsa as the external signing command, two releases to cvk-devserver (the second
// with the backup checked and signed through the token), and verify --released. The key never leaves the
// token: no private key is anywhere else.
#include "manifest/manifest.hpp"

#include "support/devserver_process.hpp"
#include "support/doc_blocks.hpp"
#include "support/sandbox.hpp"
#include "support/signing.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <string>
#include <vector>

namespace cvk::test {
namespace {

namespace fs = std::filesystem;

const std::string k_token = "pkcs11-road-token";
const fs::path k_softhsm_module = "/usr/lib/softhsm/libsofthsm2.so";

// Whether `bytes` hold a private key: PEM (encrypted or not), DER in any form OpenSSL reads, or a minisign
// secret key.
bool holds_private_key(const std::string& bytes) {
  if (bytes.find("PRIVATE KEY-----") != std::string::npos || bytes.find("secret key\n") != std::string::npos) {
    return true;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(bytes.size()));
  const bool found = key != nullptr;
  EVP_PKEY_free(key);
  return found;
}

TEST(Pkcs11Road, ReleasesTwiceWithAKeyThatStaysInTheToken) {
#ifndef CVK_DEVSERVER_BINARY
  GTEST_SKIP() << "cvk-devserver is not built";
#else
  for (const char* tool : {"pkcs11-tool", "openssl", "od"}) {
    if (find_tool(tool).empty()) GTEST_SKIP() << tool << " is not installed (opensc)";
  }
  if (!fs::exists(k_softhsm_module)) GTEST_SKIP() << "SoftHSM2 is not installed (softhsm2)";
  const auto blocks = code_blocks(source_file("docs/signing.md"), "## A key in an HSM through PKCS#11", "sh");
  ASSERT_EQ(blocks.size(), 4u);

  Sandbox box;
  Sandbox server_box; // the development backend keeps a signing key of its own, outside the user's files
  DevServerProcess server(server_box.root() / "server", k_token);
  box.write("build/rootfs/etc/app.conf", "first build\n");
  box.write("build/rootfs/opt/app/bin/app", std::string(3000, 'x'));
  RunOptions options;
  options.env = {
      {"CORVANE_BACKEND", server.url()},
      {"CORVANE_TOKEN", k_token},
      {"PATH", cvk_binary().parent_path().string() + ":" + CVK_SOURCE_DIR + "/examples/signers:/usr/bin:/bin"},
      {"SOFTHSM2_CONF", std::nullopt},
      {"PKCS11_PIN", std::nullopt},
      {"PKCS11_PIN_FILE", std::nullopt},
      {"PKCS11_MODULE", std::nullopt}};

  // The page's blocks in order, the next build made between the first release and the later one.
  const std::string script = "set -euo pipefail\n" + blocks[0] + blocks[1] + blocks[2] +
                             "printf 'second build\\n' > build/rootfs/etc/app.conf\n" + blocks[3];
  const fs::path file = box.write("road.sh", script);
  RunResult road = run_program(box, {"/bin/bash", file.string()}, options);
  ASSERT_EQ(road.exit_code, 0) << road.out << road.err;

  // Every signature came from the token: one in each prepare, two in the second release (the backup first).
  std::size_t signatures = 0;
  for (auto at = road.out.find("Executing external signing command\n====="); at != std::string::npos;
       at = road.out.find("Executing external signing command\n=====", at + 1)) {
    ++signatures;
  }
  EXPECT_EQ(signatures, 5u) << road.out;
  EXPECT_NE(road.out.find("Backup manifest uploaded successfully\n"), std::string::npos) << road.out;
  EXPECT_NE(road.out.find("verified: the signature and 2 payloads hold\n"), std::string::npos) << road.out;

  httplib::Client backend("127.0.0.1", server.port());
  auto reply = backend.Get("/releases/latest_manifest", {{"Authorization", "Bearer " + k_token}});
  ASSERT_TRUE(reply && reply->status == 200);
  auto released = manifest::manifest_from_json(reply->body);
  ASSERT_TRUE(released) << released.error().message();
  EXPECT_EQ(released->version, 3u);
  EXPECT_EQ(released->signature.size(), 128u);
  EXPECT_EQ(released->signature.find_first_not_of("0123456789abcdef"), std::string::npos) << released->signature;
  const std::string config = box.read("config.json");
  EXPECT_NE(config.find("\"public_keys\": [\"ecdsa:MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE"), std::string::npos) << config;

  // The PIN was never shown, and the key is nowhere but in the token: no private key file, no minisign or
  // Zephyr key, and nothing the signer made left behind.
  const fs::path tokens = box.home() / "cvk-hsm/tokens";
  const std::string pin = box.read(box.home() / "cvk-hsm/pin");
  ASSERT_EQ(pin.size(), 16u);
  EXPECT_EQ((road.out + road.err).find(pin), std::string::npos);
  ASSERT_FALSE(fs::is_empty(tokens));
  std::size_t files = 0;
  for (auto it = fs::recursive_directory_iterator(box.root()); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path() == tokens) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->path().parent_path() == box.root() / "tmp") {
      EXPECT_FALSE(it->is_directory()) << it->path();
    }
    if (!it->is_regular_file()) continue;
    ++files;
    EXPECT_FALSE(holds_private_key(box.read(it->path()))) << it->path();
  }
  EXPECT_GT(files, 5u);
  EXPECT_FALSE(fs::exists(box.home() / ".minisign"));
  EXPECT_FALSE(fs::exists(box.home() / ".corvane"));
#endif
}

} // namespace
} // namespace cvk::test
