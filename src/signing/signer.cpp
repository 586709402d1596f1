#include "signing/signer.hpp"

#include "signing/keys.hpp"
#include "signing/sign.hpp"
#include "signing/zephyr.hpp"

namespace cvk::signing {

namespace {

class MethodSigner final : public Signer {
public:
  explicit MethodSigner(SigningSettings settings) : m_settings(std::move(settings)) {}
  Result<std::string> sign(const manifest::ManifestInfo& manifest) const override {
    return sign_manifest(manifest, m_settings);
  }
  Result<std::string> public_key() const override { return provide_public_key(m_settings); }
  Result<std::string> existing_public_key() const override { return existing_method_key(m_settings); }

private:
  SigningSettings m_settings;
};

class ZephyrSigner final : public Signer {
public:
  explicit ZephyrSigner(std::optional<std::filesystem::path> secret_key) : m_secret_key(std::move(secret_key)) {}
  Result<std::string> sign(const manifest::ManifestInfo& manifest) const override {
    return sign_manifest_openssl(manifest, m_secret_key);
  }
  Result<std::string> public_key() const override { return zephyr_public_key(m_secret_key); }
  Result<std::string> existing_public_key() const override { return zephyr_public_key(m_secret_key); }

private:
  std::optional<std::filesystem::path> m_secret_key;
};

} // namespace

std::unique_ptr<Signer> make_signer(SigningSettings settings) {
  return std::make_unique<MethodSigner>(std::move(settings));
}

std::unique_ptr<Signer> make_zephyr_signer(std::optional<std::filesystem::path> secret_key) {
  return std::make_unique<ZephyrSigner>(std::move(secret_key));
}

} // namespace cvk::signing
