#pragma once

#include "signing/minisign.hpp"
#include "signing/secret.hpp"
#include "util/error.hpp"
#include "util/reporter.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace cvk::signing {

// The minisign key path: the given one, or "~/.minisign/minisign.key" home-expanded; "can't read default
// minisign private key" when the home directory is unknown.
Result<std::filesystem::path> minisign_key_path(const std::optional<std::filesystem::path>& given);

// Decode the text of the minisign secret key file at `key_path`, which must be UTF-8; the reason on failure with
// the file named in front of it ("\"<key path>\": secret key has an unexpected length").
Result<minisign::EncryptedKey> parse_secret_key_text(std::string_view text, const std::filesystem::path& key_path);

// Decode a secret key file text (of the key at `key_path`) and decrypt it with `password`, or with one asked on
// the terminal (then with the progress lines around the key derivation, told to `reporter`); a key stored in the
// clear is opened without either. The reason on failure, without a context message: a key that does not decode
// or is damaged is named in front of it, one that does not decrypt (a wrong password: "Wrong password for that
// key") is named above it ("cannot decrypt the secret key \"<key path>\"").
Result<minisign::KeyPair> unlock_secret_key(std::string_view text, const std::optional<std::string>& password,
                                            const std::filesystem::path& key_path, Reporter& reporter);

// Read the minisign key at `secret_key` (or the default key) through its canonical path and decrypt it with
// `password`, or with one asked on the terminal; "Cannot get minisign key from path specified" wrapping the
// cause on failure.
Result<minisign::KeyPair> load_secret_key(const std::optional<std::filesystem::path>& secret_key,
                                          const std::optional<std::string>& password, Reporter& reporter);

// Check, asking nothing, that the key at `secret_key` (or the default key) can be read and holds a minisign
// secret key, and return whether opening it takes a password; the same error as `load_secret_key` when not.
Result<bool> secret_key_needs_password(const std::optional<std::filesystem::path>& secret_key);

// The Base64 of the minisign signature file text of the message whose prehash is `prehash`, signed with a
// decrypted key; "error performing signature" wrapping the cause on failure.
Result<std::string> sign_with_key(const minisign::KeyPair& key, const minisign::Prehash& prehash);

// Sign the message whose prehash is `prehash` with the minisign key at `secret_key` (or the default key) and
// return the Base64 of the minisign signature file text; "Cannot get minisign key from path specified" or
// "error performing signature" wrapping the cause on failure.
Result<std::string> sign_local(const minisign::Prehash& prehash, const std::optional<std::filesystem::path>& secret_key,
                               const std::optional<std::string>& password, Reporter& reporter);

} // namespace cvk::signing
