// Placeholders until the backend module lands.
#include "backend/client.hpp"
#include "backend/enrollment.hpp"
#include "backend/release.hpp"
#include "backend/retrieval.hpp"

namespace cvk::backend {

// Gives the backend's operations fixed results without touching network or disk: all of them fail
// with a message, except new_ulid, which has no way to report an error.
Result<manifest::ManifestInfo> fetch_latest_manifest(std::string_view) { return fail("cant fetch current manifest"); }
Status fetch_current_manifest() { return fail("the fetch-current subcommand is not built yet"); }
Status ensure_manifest() { return fail("ensure_manifest not built yet"); }
Result<std::string> request_enrollment_token(std::string_view) { return fail("enrollment not built yet"); }
Result<RespEnrollment> register_device(std::string_view, std::string_view) { return fail("enrollment not built yet"); }
// The options are not looked at, so each call ends in this error.
Status release(const arguments::ReleaseCmds&) { return fail("the release subcommand is not built yet"); }
Result<std::string> upload_asset(std::string_view, const std::filesystem::path&) { return fail("upload not built yet"); }
Status upload_manifests(std::string_view, const std::optional<std::filesystem::path>&) {
  return fail("upload not built yet");
}
// Has the length and alphabet of a ULID but is the same on every call, so it cannot tell releases
// apart.
std::string new_ulid() { return "00000000000000000000000000"; }

} // namespace cvk::backend
