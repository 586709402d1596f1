#pragma once

#include "signing/secret.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace cvk::signing::minisign {

inline constexpr std::size_t k_key_id_bytes = 8;
inline constexpr std::size_t k_salt_bytes = 32;
inline constexpr std::size_t k_secret_key_bytes = 64;
inline constexpr std::size_t k_public_key_bytes = 32;
inline constexpr std::size_t k_checksum_bytes = 32;
inline constexpr std::size_t k_signature_bytes = 64;
// key id || Ed25519 secret key || checksum: the part of the key file that the password encrypts.
inline constexpr std::size_t k_encrypted_bytes = k_key_id_bytes + k_secret_key_bytes + k_checksum_bytes;
inline constexpr std::size_t k_password_max_bytes = 1024;

// The key-derivation limits written into new key files.
inline constexpr std::uint64_t k_opslimit = 1048576;
inline constexpr std::uint64_t k_memlimit = 33554432;

// Base64 with the standard alphabet and "=" padding, no line breaks.
std::string base64_encode(std::string_view bytes);
// Decode strict Base64 (standard alphabet, padded); "invalid Base64 encoding" on failure.
Result<std::string> base64_decode(std::string_view text);

// A decrypted Ed25519 key pair with its minisign key id; the secret part is wiped when it goes away.
struct KeyPair {
  std::array<unsigned char, k_key_id_bytes> key_id{};
  SecretBytes secret_key{k_secret_key_bytes}; // seed || public key, as libsodium lays it out
  std::array<unsigned char, k_public_key_bytes> public_key() const;
};

// How a key file keeps its secret part.
enum class KeyDerivation {
  scrypt, // encrypted under a password ("Sc")
  none,   // in the clear, as `minisign -G -W` writes it (two zero bytes)
};

// A secret key file as read: the password-encrypted part still encrypted. A key stored in the clear holds its
// secret part in `encrypted`, so each copy wipes it when it goes away.
struct EncryptedKey {
  EncryptedKey() = default;
  EncryptedKey(const EncryptedKey&) = default;
  EncryptedKey& operator=(const EncryptedKey&) = default;
  ~EncryptedKey();

  KeyDerivation kdf = KeyDerivation::scrypt;
  std::array<unsigned char, k_salt_bytes> salt{};
  std::uint64_t opslimit = 0;
  std::uint64_t memlimit = 0;
  std::array<unsigned char, k_encrypted_bytes> encrypted{};
};

// Make a key pair: key id and Ed25519 seed from the operating system's random source.
KeyPair generate_key_pair();

// Parse the text of a minisign secret key file (comment line and Base64 line); the reason on failure.
Result<EncryptedKey> parse_secret_key_file(std::string_view text);

// Whether opening `key` takes a password: false for a key stored in the clear.
inline bool needs_password(const EncryptedKey& key) { return key.kdf != KeyDerivation::none; }

// Decrypt with the password under the limits stored in the key; "Wrong password for that key" when the
// checksum does not match. A key stored in the clear is opened as `open_clear_key` does, the password unused.
Result<KeyPair> decrypt_secret_key(const EncryptedKey& key, const SecretBytes& password);

// Open a key stored in the clear; "the secret key file is damaged" with the reason when its checksum (where
// one is stored) or its public half does not match its secret part.
Result<KeyPair> open_clear_key(const EncryptedKey& key);

// The secret key file text of `key` encrypted under `password` with a fresh salt and the default limits.
Result<std::string> secret_key_file_text(const KeyPair& key, const SecretBytes& password);

// The Base64 line of the minisign public key: "Ed" || key id || public key.
std::string public_key_text(const KeyPair& key);

// The BLAKE2b-512 digest of a message: what a pre-hashed ("ED") signature signs.
using Prehash = std::array<unsigned char, 64>;

// Takes a message piece by piece and gives its prehash, so that the message never has to be whole in memory.
class PrehashSink final : public ByteSink {
public:
  PrehashSink();
  PrehashSink(const PrehashSink&) = delete;
  PrehashSink& operator=(const PrehashSink&) = delete;
  ~PrehashSink() override;
  Status write(std::string_view bytes) override;
  // The digest of everything written.
  Prehash finish();

private:
  struct State;
  std::unique_ptr<State> m_state;
};

// The four-line minisign signature file text of a pre-hashed ("ED") signature of `message`.
Result<std::string> signature_file_text(const KeyPair& key, std::string_view message,
                                        std::string_view untrusted_comment, std::string_view trusted_comment);
// The same for the message whose prehash is `prehash`.
Result<std::string> signature_file_text(const KeyPair& key, const Prehash& prehash, std::string_view untrusted_comment,
                                        std::string_view trusted_comment);

} // namespace cvk::signing::minisign
