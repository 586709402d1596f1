#pragma once

#include "util/error.hpp"
#include "util/files.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace cvk::signing {

// What checking one signature found.
struct SignatureCheck {
  bool valid = false;
  std::string key_id;    // the checking key's id: minisign's 16 hex digits, or the first 16 hex digits of the
                         // SHA-256 of an ECDSA key's DER SubjectPublicKeyInfo
  std::string algorithm; // "minisign Ed25519" or "ECDSA P-256"
  std::string problem;   // why the signature does not hold; empty when it does
  // The signature names the checking key (a minisign key id): when it does not hold, no key would accept it.
  bool names_key = false;
};

// Whether `signature` has the form of an ECDSA signature text: r and s in 128 lowercase hexadecimal digits, as
// the Zephyr signer writes them. Upper-case digits are not that form.
bool is_ecdsa_signature_text(std::string_view signature);

// Check `signature` (as a manifest stores it) over `text` against `public_key`, given as config.json holds it in
// `public_keys`: a minisign public key (Base64 of "Ed", key id and Ed25519 key; signatures "ED", pre-hashed,
// the key ids must match and the global signature must hold too), or "ecdsa:" and a P-256 key as the Base64 of
// its DER SubjectPublicKeyInfo or as PEM (signatures r||s in 128 lowercase hex digits). An error when the key cannot be
// read or has another form, which cannot be verified.
Result<SignatureCheck> verify_signature(std::string_view text, std::string_view signature, std::string_view public_key);

// Writes the signed text into a sink piece by piece; its error ends the check.
using MessageWriter = std::function<Status(ByteSink&)>;

// `verify_signature` over the text that `message` writes, which is never held whole; an error of `message`
// is returned as it is.
Result<SignatureCheck> verify_signature(const MessageWriter& message, std::string_view signature,
                                        std::string_view public_key);

// The public key text ("ecdsa:" and the Base64 of the DER SubjectPublicKeyInfo) of the EC P-256 private key
// in PEM at `key_path`, as `openssl ecparam -genkey` writes it.
Result<std::string> ecdsa_public_key_of(const std::filesystem::path& key_path);

} // namespace cvk::signing
