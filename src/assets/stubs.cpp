// Placeholders until the asset preparation module lands.
#include "assets/compress.hpp"
#include "assets/prepare.hpp"
#include "assets/zip.hpp"

namespace cvk::assets {

std::filesystem::path compressed_payload_path(const std::filesystem::path& asset) {
  return asset.parent_path() / (asset.filename().string() + ".corvanezstd");
}
Result<std::string> compress_payload(const std::filesystem::path&) { return fail("compression not built yet"); }
Result<std::string> hash_payload(const std::filesystem::path&) { return fail("hashing not built yet"); }
Result<std::string> sha256_file_hex(const std::filesystem::path&) { return fail("hashing not built yet"); }
std::filesystem::path zip_archive_path(const std::filesystem::path& target) { return target; }
Result<std::filesystem::path> write_zip_archive(const std::filesystem::path&, const std::vector<std::filesystem::path>&) {
  return fail("zip packaging not built yet");
}
Status prepare(const arguments::PrepareCmds&) { return fail("the prepare subcommand is not built yet"); }
Result<std::vector<std::filesystem::path>> walk_target_tree(const std::filesystem::path&) {
  return fail("tree walk not built yet");
}

} // namespace cvk::assets
