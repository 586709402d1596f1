#include "util/sha256.hpp"

#include "util/text.hpp"

#include <openssl/evp.h>

#include <array>

namespace cvk {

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

Result<std::string> Sha256::finish_hex() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(m_ctx.get(), digest.data(), &length) != 1) return fail("SHA-256 digest failed");
  return hex_lower(std::string_view(reinterpret_cast<const char*>(digest.data()), length));
}

} // namespace cvk
