// Signature checks of verify for ECDSA P-256 signatures: r and s in 128 lowercase hexadecimal digits.
#include "signing/minisign.hpp"
#include "signing/verify.hpp"
#include "util/handle.hpp"
#include "util/text.hpp"

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

namespace cvk::signing {
namespace {

using PkeyPtr = Handle<EVP_PKEY, EVP_PKEY_free>;
using MdCtxPtr = Handle<EVP_MD_CTX, EVP_MD_CTX_free>;
using EcdsaSigPtr = Handle<ECDSA_SIG, ECDSA_SIG_free>;

// A P-256 key with its public key text ("ecdsa:" and the Base64 of its DER SubjectPublicKeyInfo).
struct EcdsaKey {
  PkeyPtr key;
  std::string public_text;
};

EcdsaKey make_key() {
  EcdsaKey out{PkeyPtr(EVP_EC_gen("P-256")), {}};
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(out.key.get(), &der);
  EXPECT_GT(length, 0);
  out.public_text = "ecdsa:" + minisign::base64_encode(std::string(reinterpret_cast<char*>(der), length));
  OPENSSL_free(der);
  return out;
}

// The signature text the Zephyr signer writes: r and s, each 64 lowercase hexadecimal digits.
std::string sign_rs(EVP_PKEY* key, std::string_view text) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  std::size_t length = 0;
  EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key), 1);
  EXPECT_EQ(
      EVP_DigestSign(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(text.data()), text.size()), 1);
  std::string der(length, '\0');
  EXPECT_EQ(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &length,
                           reinterpret_cast<const unsigned char*>(text.data()), text.size()),
            1);
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(length)));
  std::string rs(64, '\0');
  BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), reinterpret_cast<unsigned char*>(rs.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), reinterpret_cast<unsigned char*>(rs.data()) + 32, 32);
  return hex_lower(rs);
}

TEST(VerifySignature, EcdsaSignaturesAreLowerCaseHexOnly) {
  const EcdsaKey key = make_key();
  const std::string text = "{\"canonical\":\"manifest\"}";
  const std::string signature = sign_rs(key.key.get(), text);
  ASSERT_TRUE(is_ecdsa_signature_text(signature));
  // The Zephyr signer writes lower case; the same digits in upper case are not its form and are refused, as
  // the choice of the checking key refuses them.
  const std::string upper = ascii_upper(signature);
  EXPECT_FALSE(is_ecdsa_signature_text(upper));

  const struct {
    std::string name;
    std::string text;
    std::string signature;
    std::string problem; // empty: valid
  } cases[] = {
      {"as signed", text, signature, ""},
      {"upper case", text, upper, "the signature is not r and s in 128 lowercase hexadecimal digits"},
      {"another text", text + " ", signature, "signature does not match key "},
      {"too short", text, signature.substr(2), "the signature is not r and s in 128 lowercase hexadecimal digits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto check = verify_signature(c.text, c.signature, key.public_text);
    ASSERT_TRUE(check) << check.error().message();
    EXPECT_EQ(check->valid, c.problem.empty());
    EXPECT_EQ(check->algorithm, "ECDSA P-256");
    EXPECT_TRUE(check->problem.starts_with(c.problem)) << check->problem;
  }
}

} // namespace
} // namespace cvk::signing
