#include "signing/sign.hpp"

#include "signing/external.hpp"
#include "signing/local.hpp"
#include "signing/remote.hpp"

namespace cvk::signing {

Result<std::string> canonical_manifest_text(const manifest::ManifestInfo& manifest) {
  manifest::ManifestInfo copy = manifest;
  copy.signature.clear();
  copy.status.reset();
  copy.path.reset();
  if (copy.rootfs) copy.rootfs->download_location.clear();
  for (auto& file : copy.files)
    file.download_location.clear();
  return manifest::manifest_to_compact_json(copy);
}

Result<std::string> sign_manifest(const manifest::ManifestInfo& manifest, const SigningSettings& settings,
                                  Reporter& reporter) {
  CVK_TRY_ASSIGN(std::string text, canonical_manifest_text(manifest));
  const std::string& method = settings.signing_method;
  if (method == "external") return sign_external(text, settings.external_sign, reporter);
  if (method == "remote") return sign_remote(text, settings.token, settings.session);
  if (method == "local") return sign_local(text, settings.secret_key, settings.password, reporter);
  return fail("invalid signing method");
}

} // namespace cvk::signing
