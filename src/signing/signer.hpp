#pragma once

#include "backend/session.hpp"
#include "manifest/manifest.hpp"
#include "util/error.hpp"
#include "util/reporter.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace cvk::signing {

// What the signing methods read: the command that signs takes it from the command line once.
struct SigningSettings {
  std::string signing_method = "local";            // "local", "remote" or "external"
  std::optional<std::filesystem::path> secret_key; // local: the minisign key (default ~/.minisign/minisign.key)
  std::optional<std::string> password;             // local: the key's password (asked on the terminal if absent)
  std::optional<std::string> token;                // remote: the project access token
  std::optional<std::string> external_sign;        // external: the signing command line
  std::optional<std::string> public_key;           // external: the public key that goes with it
  backend::Session session;                        // remote: the command's backend session
};

// Whether making a signer ready may ask on the terminal.
enum class PromptPolicy {
  ask,   // a release: the local key's password is asked once when it was not given
  never, // a dry run: only what needs no answer is checked
};

// A signer made ready for one run: its key read (and decrypted) once, its program found. It signs every
// manifest of the run without asking again.
class ReadySigner {
public:
  virtual ~ReadySigner() = default;
  // The signature text over the canonical text of `manifest`, or the method's error.
  virtual Result<std::string> sign(const manifest::ManifestInfo& manifest) const = 0;
  // The public key text that checks this signer's signatures, as a device configuration holds it: the local
  // key's, the Zephyr key's, the backend's (read when first asked, never generated, nothing printed), or the
  // one given for the external method ("no public key defined" without one).
  virtual Result<std::string> public_key() const = 0;
};

// Signs manifests by one method and provides the public key that checks its signatures.
class Signer {
public:
  virtual ~Signer() = default;
  // The signature text over the canonical text of `manifest`, or the method's error.
  virtual Result<std::string> sign(const manifest::ManifestInfo& manifest) const = 0;
  // Create or reuse the method's key and return its public key text, or the method's error.
  virtual Result<std::string> public_key() const = 0;
  // The public key text of the method's existing key, creating nothing (the remote method only reads the
  // backend's key); the method's error when there is none.
  virtual Result<std::string> existing_public_key() const = 0;
  // Make the signer ready before anything is sent, with the method's error when it cannot be: the local key
  // read and decrypted (its password asked when not given), the Zephyr key read and the openssl tool run,
  // the external command's program found on PATH, the token there for the remote method. With
  // `PromptPolicy::never` nothing is asked: a local key that takes a password which was not given is only
  // checked to be a readable key file, and the result is then empty (nullptr), since that signer cannot sign yet.
  virtual Result<std::unique_ptr<ReadySigner>> ready(PromptPolicy policy) const = 0;
};

// The signer of `settings.signing_method`, which tells `reporter` (it must outlive the signer) what it does. A
// method other than "local", "remote" and "external" gives a signer whose every call fails with "invalid
// signing method", so the failure comes where a key is needed.
std::unique_ptr<Signer> make_signer(SigningSettings settings, Reporter& reporter);

// The signer of Zephyr releases: ECDSA P-256 through the openssl tool, with the key at `secret_key` or else
// "~/.corvane/signing.key"; it tells `reporter` (which must outlive it) what it does.
std::unique_ptr<Signer> make_zephyr_signer(std::optional<std::filesystem::path> secret_key, Reporter& reporter);

} // namespace cvk::signing
