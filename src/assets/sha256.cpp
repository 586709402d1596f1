/*
 * Wraps OpenSSL's EVP digest interface for SHA-256 and turns library failures into error results.
 * A digest runs through restart, then any number of updates, then one finish. create already does
 * the first restart, and another is needed before the same context can hash again.
 */
#include "assets/sha256.hpp"

#include "util/text.hpp"

#include <openssl/evp.h>

#include <array>

namespace cvk::assets {

void MdCtxFree::operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }

Result<Sha256> Sha256::create() {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) return fail("SHA-256 is not available");
  Sha256 sha(std::move(ctx));
  CVK_TRY(sha.restart());
  return sha;
}

Status Sha256::restart() {
  if (EVP_DigestInit_ex(m_ctx.get(), EVP_sha256(), nullptr) != 1) return fail("SHA-256 is not available");
  return {};
}

Status Sha256::update(const void* data, std::size_t size) {
  if (EVP_DigestUpdate(m_ctx.get(), data, size) != 1) return fail("SHA-256 digest update failed");
  return {};
}

Result<Digest> Sha256::finish() {
  Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(m_ctx.get(), digest.data(), &length) != 1 || length != digest.size()) {
    return fail("SHA-256 digest failed");
  }
  return digest;
}

Result<std::string> Sha256::finish_hex() {
  CVK_TRY_ASSIGN(Digest digest, finish());
  return digest_hex(digest);
}

std::string digest_hex(const Digest& digest) {
  static constexpr char k_hex[] = "0123456789abcdef";
  std::string out(2 * digest.size(), '\0');
  // The high half of each byte comes first: 0xAF gives 'a' (10), then 'f' (15). Zero halves are
  // written too, so the text is twice the digest's length.
  for (std::size_t i = 0; i < digest.size(); ++i) {
    out[2 * i] = k_hex[digest[i] >> 4];
    out[2 * i + 1] = k_hex[digest[i] & 0xF];
  }
  return out;
}

} // namespace cvk::assets
