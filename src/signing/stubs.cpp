// Placeholders until the signing module lands.
#include "signing/keys.hpp"
#include "signing/sign.hpp"
#include "signing/zephyr.hpp"

namespace cvk::signing {

// The manifest is left unnamed because it is not read: the call fails at once.
Result<std::string> canonical_manifest_text(const manifest::ManifestInfo&) { return fail("signing not built yet"); }
// Takes the manifest alone, so it is a separate overload from the one with settings and a
// reporter.
Result<std::string> sign_manifest(const manifest::ManifestInfo&) { return fail("signing not built yet"); }
Result<std::string> provide_public_key() { return fail("key management not built yet"); }
Result<std::string> sign_manifest_openssl(const manifest::ManifestInfo&) { return fail("zephyr signing not built yet"); }

} // namespace cvk::signing
