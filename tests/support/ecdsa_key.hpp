#pragma once

#include "manifest/manifest.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace cvk::test {

// An ECDSA P-256 key made in the test process, signing as the backend's remote method and the Zephyr method
// do: r||s in 128 lowercase hexadecimal digits over the SHA-256 of the text.
class EcdsaKey {
public:
  EcdsaKey();
  ~EcdsaKey();
  EcdsaKey(const EcdsaKey&) = delete;
  EcdsaKey& operator=(const EcdsaKey&) = delete;

  // The Base64 of the DER SubjectPublicKeyInfo, as the backend serves its public key.
  std::string public_key_body() const;
  // "ecdsa:" and that body, as a device configuration holds it.
  std::string public_key() const { return "ecdsa:" + public_key_body(); }
  // The signature of `text`.
  std::string sign(std::string_view text) const;
  // The signature of the canonical text of `manifest`.
  std::string sign(const manifest::ManifestInfo& manifest) const;
  // The private key in PEM, as `openssl ecparam -genkey -noout` writes it, in a new file at `path`.
  void write_pem(const std::filesystem::path& path) const;

  struct Key;

private:
  std::unique_ptr<Key> m_key;
};

} // namespace cvk::test
