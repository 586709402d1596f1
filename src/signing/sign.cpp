#include "signing/sign.hpp"

#include "signing/external.hpp"
#include "signing/local.hpp"
#include "signing/remote.hpp"

namespace cvk::signing {

Result<minisign::Prehash> canonical_manifest_prehash(const manifest::ManifestInfo& manifest) {
  minisign::PrehashSink prehash;
  CVK_TRY(write_canonical_manifest_text(manifest, prehash));
  return prehash.finish();
}

Result<std::string> sign_manifest(const manifest::ManifestInfo& manifest, const SigningSettings& settings,
                                  Reporter& reporter) {
  const std::string& method = settings.signing_method;
  // A local signature signs the text's BLAKE2b digest, taken as the text is produced: the text itself is
  // never held. The other methods hand the text on whole.
  if (method == "local") {
    CVK_TRY_ASSIGN(minisign::Prehash prehash, canonical_manifest_prehash(manifest));
    return sign_local(prehash, settings.secret_key, settings.password, reporter);
  }
  CVK_TRY_ASSIGN(std::string text, canonical_manifest_text(manifest));
  if (method == "external") return sign_external(text, settings.external_sign, reporter);
  if (method == "remote") return sign_remote(std::move(text), settings.token, settings.session);
  return fail("invalid signing method");
}

} // namespace cvk::signing
