// Signature checks of verify for ECDSA P-256 signatures: r and s in 128 lowercase hexadecimal digits.
#include "signing/verify.hpp"
#include "support/ecdsa_key.hpp"
#include "util/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace cvk::signing {
namespace {

TEST(VerifySignature, EcdsaSignaturesAreLowerCaseHexOnly) {
  const test::EcdsaKey key;
  const std::string text = "{\"canonical\":\"manifest\"}";
  const std::string signature = key.sign(text);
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
    auto check = verify_signature(c.text, c.signature, key.public_key());
    ASSERT_TRUE(check) << check.error().message();
    EXPECT_EQ(check->valid, c.problem.empty());
    EXPECT_EQ(check->algorithm, "ECDSA P-256");
    EXPECT_TRUE(check->problem.starts_with(c.problem)) << check->problem;
  }
}

} // namespace
} // namespace cvk::signing
