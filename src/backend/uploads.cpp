#include "backend/uploads.hpp"

#include "backend/client.hpp"
#include "backend/endpoints.hpp"
#include "manifest/manifest.hpp"

namespace cvk::backend {

Result<std::string> upload_asset(std::string_view token, const std::vector<std::string>& tags,
                                 const std::filesystem::path& file) {
  CVK_TRY_ASSIGN(std::string reply, post_multipart(token, k_path_ota_files, tags, {MultipartField{"file", file}}));
  CVK_TRY_ASSIGN(std::vector<std::string> fields,
                 manifest::read_string_record(reply, "struct RetPayloadBinPush", {"url"}));
  return RetPayloadBinPush{std::move(fields.at(0))}.url;
}

Status upload_manifests(std::string_view token, const std::vector<std::string>& tags, const ManifestUpload& manifest,
                        const std::optional<std::filesystem::path>& backup) {
  std::vector<MultipartField> files{MultipartField{"release_manifest", manifest.file, manifest.file_name}};
  if (backup) files.push_back(MultipartField{"backup_manifest", *backup});
  CVK_TRY(post_multipart(token, k_path_releases, tags, files));
  return {};
}

} // namespace cvk::backend
