/*
 * Turns a signing method into an object that signs manifests, in two stages. A Signer keeps only
 * settings or a key path and passes them on at each call. Its ready() makes the checks that can be
 * made beforehand and returns a separate ReadySigner for the run. Signing goes through
 * sign_manifest or, for Zephyr, sign_manifest_openssl; the ready local signer alone signs with a
 * key it already holds.
 */
#include "signing/signer.hpp"

#include "signing/external.hpp"
#include "signing/keys.hpp"
#include "signing/local.hpp"
#include "signing/sign.hpp"
#include "signing/zephyr.hpp"

namespace cvk::signing {

namespace {

// The local method with its key decrypted once for the run.
class LocalReadySigner final : public ReadySigner {
public:
  explicit LocalReadySigner(minisign::KeyPair key)
      : m_key(std::move(key)), m_public_key(minisign::public_key_text(m_key)) {}
  Result<std::string> sign(const manifest::ManifestInfo& manifest) const override {
    // Takes the same prehash as the local branch of sign_manifest but skips sign_local, which
    // would be given the key path and password again for every manifest.
    CVK_TRY_ASSIGN(minisign::Prehash prehash, canonical_manifest_prehash(manifest));
    return sign_with_key(m_key, prehash);
  }
  Result<std::string> public_key() const override { return m_public_key; }

private:
  // Must stay declared before m_public_key: members are initialised in declaration order, and the
  // public text is computed from this member after the constructor's argument has been moved from.
  minisign::KeyPair m_key;
  std::string m_public_key;
};

// The remote and external methods: each signature is asked of the backend or of the command.
class MethodReadySigner final : public ReadySigner {
public:
  MethodReadySigner(SigningSettings settings, Reporter& reporter)
      : m_settings(std::move(settings)), m_reporter(reporter) {}
  Result<std::string> sign(const manifest::ManifestInfo& manifest) const override {
    return sign_manifest(manifest, m_settings, m_reporter);
  }
  Result<std::string> public_key() const override {
    // The whole Result is kept, so a failed lookup is remembered too and later calls return the
    // same error without asking again. No lock guards the member, so concurrent calls need one
    // from outside.
    if (!m_public_key) m_public_key = existing_method_key(m_settings, m_reporter);
    return *m_public_key;
  }

private:
  SigningSettings m_settings;
  Reporter& m_reporter;
  mutable std::optional<Result<std::string>> m_public_key;
};

// Holds the path of the key rather than the key itself, so each signature passes the path on
// again; only the public key text is fixed when the signer is made ready.
class ZephyrReadySigner final : public ReadySigner {
public:
  ZephyrReadySigner(std::optional<std::filesystem::path> secret_key, std::string public_key, Reporter& reporter)
      : m_secret_key(std::move(secret_key)), m_public_key(std::move(public_key)), m_reporter(reporter) {}
  Result<std::string> sign(const manifest::ManifestInfo& manifest) const override {
    return sign_manifest_openssl(manifest, m_secret_key, m_reporter);
  }
  Result<std::string> public_key() const override { return m_public_key; }

private:
  std::optional<std::filesystem::path> m_secret_key;
  std::string m_public_key;
  Reporter& m_reporter;
};

// Accepts any method name when constructed; an unknown one is reported by ready() or by
// sign_manifest.
class MethodSigner final : public Signer {
public:
  MethodSigner(SigningSettings settings, Reporter& reporter) : m_settings(std::move(settings)), m_reporter(reporter) {}
  Result<std::string> sign(const manifest::ManifestInfo& manifest) const override {
    return sign_manifest(manifest, m_settings, m_reporter);
  }
  Result<std::string> public_key() const override { return provide_public_key(m_settings, m_reporter); }
  Result<std::string> existing_public_key() const override { return existing_method_key(m_settings, m_reporter); }

  Result<std::unique_ptr<ReadySigner>> ready(PromptPolicy policy) const override {
    const std::string& method = m_settings.signing_method;
    if (method == "local") {
      // Without a password and with prompting ruled out, a key that needs one ends here with
      // nullptr. That is a success value, so a caller must test the pointer as well as the Result.
      // A key that needs no password goes on to be loaded even in a dry run.
      if (!m_settings.password && policy == PromptPolicy::never) {
        CVK_TRY_ASSIGN(const bool needs_password, secret_key_needs_password(m_settings.secret_key));
        if (needs_password) return nullptr;
      }
      CVK_TRY_ASSIGN(minisign::KeyPair key, load_secret_key(m_settings.secret_key, m_settings.password, m_reporter));
      return std::make_unique<LocalReadySigner>(std::move(key));
    }
    // Only the token's presence is tested here; no request is sent, so a token the backend rejects
    // shows up at the first signature.
    if (method == "remote") {
      if (!m_settings.token) return fail("no token defined");
    } else if (method == "external") {
      CVK_TRY(check_external_command(m_settings.external_sign));
    } else {
      return fail("invalid signing method");
    }
    // The settings are copied, so the ready signer does not depend on this object's lifetime, only
    // on the reporter's.
    return std::make_unique<MethodReadySigner>(m_settings, m_reporter);
  }

private:
  SigningSettings m_settings;
  Reporter& m_reporter;
};

// Both public key calls do the same here, since no key is created on this path.
class ZephyrSigner final : public Signer {
public:
  ZephyrSigner(std::optional<std::filesystem::path> secret_key, Reporter& reporter)
      : m_secret_key(std::move(secret_key)), m_reporter(reporter) {}
  Result<std::string> sign(const manifest::ManifestInfo& manifest) const override {
    return sign_manifest_openssl(manifest, m_secret_key, m_reporter);
  }
  Result<std::string> public_key() const override { return zephyr_public_key(m_secret_key); }
  Result<std::string> existing_public_key() const override { return zephyr_public_key(m_secret_key); }

  // The key needs no password: a dry run checks as much as a release.
  Result<std::unique_ptr<ReadySigner>> ready(PromptPolicy) const override {
    // Runs before the ready signer exists, so a key that cannot be used fails here and not at the
    // first manifest.
    CVK_TRY_ASSIGN(std::string public_key, ready_zephyr_key(m_secret_key, m_reporter));
    return std::make_unique<ZephyrReadySigner>(m_secret_key, std::move(public_key), m_reporter);
  }

private:
  std::optional<std::filesystem::path> m_secret_key;
  Reporter& m_reporter;
};

} // namespace

std::unique_ptr<Signer> make_signer(SigningSettings settings, Reporter& reporter) {
  return std::make_unique<MethodSigner>(std::move(settings), reporter);
}

std::unique_ptr<Signer> make_zephyr_signer(std::optional<std::filesystem::path> secret_key, Reporter& reporter) {
  return std::make_unique<ZephyrSigner>(std::move(secret_key), reporter);
}

} // namespace cvk::signing
