#include "assets/entries.hpp"

#include "assets/naming.hpp"
#include "assets/paths.hpp"
#include "assets/zip.hpp"
#include "util/text.hpp"

#include <sys/stat.h>

namespace cvk::assets {

namespace {

namespace fs = std::filesystem;

Result<std::string> target_name(const fs::path& target) {
  auto name = last_named_component(target);
  if (!name) return fail("the target " + debug_quoted(lossy_path(target)) + " does not end in a file name");
  return lossy_utf8(*name);
}

} // namespace

bool names_regular_file(const fs::path& target) {
  struct stat st {};
  return ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<manifest::RootfsEntry> rootfs_entry(const fs::path& target, Compression compression, Reporter& reporter) {
  CVK_TRY_ASSIGN(std::string name, target_name(target));
  CVK_TRY_ASSIGN(Payload payload, make_payload(target, compression, reporter));
  return manifest::RootfsEntry{std::move(name), lossy_path(payload.path), std::move(payload.hash), std::nullopt,
                               std::nullopt};
}

Result<std::vector<manifest::FileEntry>> tree_entries(const fs::path& target, const std::vector<fs::path>& walk,
                                                      const fs::path& base, Compression compression,
                                                      Reporter& reporter) {
  std::vector<fs::path> assets;
  std::vector<fs::path> install_locations;
  for (const fs::path& path : walk) {
    if (is_compressed_payload(path)) continue;
    auto below = components_below(path, target);
    if (!below) return fail("prefix not found");
    fs::path relative;
    for (const std::string& component : *below)
      relative /= component;
    assets.push_back(path);
    install_locations.push_back(base / relative);
  }
  CVK_TRY_ASSIGN(std::vector<Payload> payloads, make_payloads(assets, compression, reporter));
  std::vector<manifest::FileEntry> entries;
  entries.reserve(payloads.size());
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    entries.push_back(manifest::FileEntry{lossy_path(assets[i].filename()), std::move(install_locations[i]),
                                          lossy_path(payloads[i].path), std::move(payloads[i].hash), std::nullopt,
                                          std::nullopt, std::nullopt});
  }
  return entries;
}

Result<manifest::FileEntry> archive_entry(const fs::path& target, const std::vector<fs::path>& walk,
                                          const fs::path& base) {
  CVK_TRY_ASSIGN(ZipPayload archive, make_zip_payload(target, walk));
  CVK_TRY_ASSIGN(std::string name, target_name(target));
  return manifest::FileEntry{
      std::move(name), base / "", lossy_path(archive.path), std::move(archive.hash), std::nullopt,
      std::nullopt,    "archive"};
}

} // namespace cvk::assets
