// The digest functions without the provider machinery of EVP: they run the same assembly, and a run that
// hashes only (payloads, archives) is spared the initialisation of OpenSSL's providers and configuration,
// about 2 MiB of the library's pages resident beside a stream whose own buffers are all the work needs.
#define OPENSSL_API_COMPAT 10101

#include "util/sha256.hpp"

#include "util/text.hpp"

#include <openssl/sha.h>

namespace cvk {

void Sha256StateFree::operator()(SHA256_CTX* state) const { delete state; }

Result<Sha256> Sha256::create() {
  Sha256 sha(std::unique_ptr<SHA256_CTX, Sha256StateFree>(new SHA256_CTX{}));
  CVK_TRY(sha.restart());
  return sha;
}

Status Sha256::restart() {
  if (SHA256_Init(m_state.get()) != 1) return fail("SHA-256 is not available");
  return {};
}

Status Sha256::update(const void* data, std::size_t size) {
  if (SHA256_Update(m_state.get(), data, size) != 1) return fail("SHA-256 digest update failed");
  return {};
}

Result<Digest> Sha256::finish() {
  Digest digest{};
  if (SHA256_Final(digest.data(), m_state.get()) != 1) return fail("SHA-256 digest failed");
  return digest;
}

Result<std::string> Sha256::finish_hex() {
  CVK_TRY_ASSIGN(Digest digest, finish());
  return digest_hex(digest);
}

std::string digest_hex(const Digest& digest) {
  static constexpr char k_hex[] = "0123456789abcdef";
  std::string out(2 * digest.size(), '\0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    out[2 * i] = k_hex[digest[i] >> 4];
    out[2 * i + 1] = k_hex[digest[i] & 0xF];
  }
  return out;
}

} // namespace cvk
