/*
 * Makes a P-256 key in memory and signs with it through OpenSSL, so tests need no openssl program.
 * Signatures leave as r and s in hexadecimal, the public key as base64 of its DER form, and the
 * private key as a PEM file. A manifest is signed through its canonical text, which then takes the
 * same path as plain text. Failures of OpenSSL mostly surface as exceptions.
 */
#include "support/ecdsa_key.hpp"

#include "signing/minisign.hpp"
#include "signing/sign.hpp"
#include "util/handle.hpp"
#include "util/text.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <stdexcept>

namespace cvk::test {

struct EcdsaKey::Key {
  Handle<EVP_PKEY, EVP_PKEY_free> pkey;
};

EcdsaKey::EcdsaKey() : m_key(std::make_unique<Key>()) {
  m_key->pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!m_key->pkey) throw std::runtime_error("cannot make a P-256 key");
}

EcdsaKey::~EcdsaKey() = default;

std::string EcdsaKey::public_key_body() const {
  unsigned char* der = nullptr;
  // With a null pointer i2d_PUBKEY allocates the buffer itself, so it is copied and then released
  // with OPENSSL_free.
  const int length = i2d_PUBKEY(m_key->pkey.get(), &der);
  if (length <= 0) throw std::runtime_error("cannot encode the public key");
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return signing::minisign::base64_encode(bytes);
}

std::string EcdsaKey::sign(std::string_view text) const {
  Handle<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
  std::size_t length = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, m_key->pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(text.data()), text.size()) !=
          1) {
    throw std::runtime_error("cannot sign");
  }
  // The first call gave only the largest possible size; the second sets length to the bytes really
  // written, and just those are parsed.
  std::string der(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &length,
                     reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1) {
    throw std::runtime_error("cannot sign");
  }
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  Handle<ECDSA_SIG, ECDSA_SIG_free> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(length)));
  if (!sig) throw std::runtime_error("cannot read the signature");
  // Each number is padded to 32 bytes, so an r of 31 bytes starts with "00" and the text keeps its
  // 128 digits.
  std::string raw(64, '\0');
  BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), reinterpret_cast<unsigned char*>(raw.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
  return hex_lower(raw);
}

std::string EcdsaKey::sign(const manifest::ManifestInfo& manifest) const {
  return sign(signing::canonical_manifest_text(manifest).value());
}

void EcdsaKey::write_pem(const std::filesystem::path& path) const {
  Handle<BIO, BIO_free> bio(BIO_new(BIO_s_mem()));
  // No cipher is given, so the key is written unencrypted and needs no passphrase.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), m_key->pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    throw std::runtime_error("cannot write the key");
  }
  char* data = nullptr;
  // The data still belongs to the BIO, so it must be copied while bio is alive.
  const long size = BIO_get_mem_data(bio.get(), &data);
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(data, static_cast<std::size_t>(size));
}

} // namespace cvk::test
