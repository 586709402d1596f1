// Placeholders until the manifest module lands.
#include "manifest/file.hpp"
#include "manifest/manifest.hpp"

namespace cvk::manifest {

// Here and in the other functions that return fail, the arguments are ignored and a fixed message
// comes back, so callers take their ordinary error path.
Result<std::string> manifest_to_pretty_json(const ManifestInfo&) { return fail("manifest writer not built yet"); }
Result<std::string> manifest_to_compact_json(const ManifestInfo&) { return fail("manifest writer not built yet"); }
Result<ManifestInfo> manifest_from_json(std::string_view) { return fail("manifest reader not built yet"); }
// The text is copied byte for byte between two double quotes: abc gives "abc", and an empty text
// gives the two quotes alone.
std::string json_string(std::string_view text) { return "\"" + std::string(text) + "\""; }
Result<std::vector<std::string>> read_string_record(std::string_view, std::string_view,
                                                    const std::vector<std::string_view>&) {
  return fail("record reader not built yet");
}
Result<ManifestInfo> read_manifest() { return fail("ERR: invalid manifest"); }
Status write_manifest(const ManifestInfo&, const std::optional<std::filesystem::path>&) {
  return fail("manifest writer not built yet");
}
Status generate_manifest() { return fail("manifest generation not built yet"); }
Result<std::string> manifest_timestamp() { return fail("timestamp not built yet"); }
// An empty Status means success, so the caller carries on whatever the path is.
Status refuse_existing_file(const std::filesystem::path&) { return {}; }
void remove_local_files(const std::vector<std::filesystem::path>&) {}

} // namespace cvk::manifest
