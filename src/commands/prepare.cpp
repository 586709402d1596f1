#include "commands/prepare.hpp"

#include "commands/options.hpp"

#include "assets/naming.hpp"
#include "assets/paths.hpp"
#include "assets/payload.hpp"
#include "assets/compress.hpp"
#include "assets/walk.hpp"
#include "assets/zip.hpp"
#include "manifest/file.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

#include <sys/stat.h>

namespace cvk::commands {
namespace {

namespace fs = std::filesystem;

bool names_regular_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<std::string> target_name(const fs::path& target) {
  auto name = assets::last_named_component(target);
  if (!name) return fail("the target " + debug_quoted(lossy_path(target)) + " does not end in a file name");
  return lossy_utf8(*name);
}

// The file entries of a tree: every file of the walk except earlier compressed payloads, installed at the base
// path joined with its place below the target.
Result<std::vector<manifest::FileEntry>> tree_entries(const fs::path& target, const std::vector<fs::path>& walk,
                                                      const fs::path& base, assets::Compression compression) {
  std::vector<fs::path> assets;
  std::vector<fs::path> install_locations;
  for (const fs::path& path : walk) {
    if (assets::is_compressed_payload(path)) continue;
    auto below = assets::components_below(path, target);
    if (!below) return fail("prefix not found");
    fs::path relative;
    for (const std::string& component : *below) relative /= component;
    assets.push_back(path);
    install_locations.push_back(base / relative);
  }
  CVK_TRY_ASSIGN(std::vector<assets::Payload> payloads, assets::make_payloads(assets, compression));
  std::vector<manifest::FileEntry> entries;
  entries.reserve(payloads.size());
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    entries.push_back(manifest::FileEntry{lossy_path(assets[i].filename()), std::move(install_locations[i]),
                                          lossy_path(payloads[i].path), std::move(payloads[i].hash), std::nullopt,
                                          std::nullopt, std::nullopt});
  }
  return entries;
}

} // namespace

Status prepare_manifest(const fs::path& manifest_path, const arguments::PrepareCmds& cmds,
                        assets::Compression compression, const signing::Signer& signer) {
  CVK_TRY_ASSIGN(manifest::ManifestInfo manifest, manifest::read_manifest(manifest_path));

  const fs::path& target = cmds.target;
  const bool rootfs_mode = names_regular_file(target);
  if (rootfs_mode && cmds.zip_target) {
    return fail("--zip-target packs a directory tree, but the target " + debug_quoted(lossy_path(target)) +
                " is a single file");
  }
  std::vector<fs::path> walk;
  if (!rootfs_mode) {
    CVK_TRY_ASSIGN(walk, assets::walk_target_tree(target));
  }

  manifest.signature.clear();
  manifest.files.clear();
  manifest.rootfs.reset();
  manifest.pre_install = cmds.pre_install;
  manifest.post_install = cmds.post_install;
  manifest.post_reboot = cmds.post_reboot;

  if (rootfs_mode) {
    CVK_TRY_ASSIGN(std::string name, target_name(target));
    CVK_TRY_ASSIGN(assets::Payload payload, assets::make_payload(target, compression));
    manifest.rootfs = manifest::RootfsEntry{std::move(name), lossy_path(payload.path), std::move(payload.hash),
                                            std::nullopt, std::nullopt};
  } else if (cmds.zip_target) {
    CVK_TRY_ASSIGN(assets::ZipPayload archive, assets::make_zip_payload(target, walk));
    CVK_TRY_ASSIGN(std::string name, target_name(target));
    manifest.files.push_back(manifest::FileEntry{std::move(name), cmds.file_base_path / "", lossy_path(archive.path),
                                                 std::move(archive.hash), std::nullopt, std::nullopt, "archive"});
  } else {
    CVK_TRY_ASSIGN(manifest.files, tree_entries(target, walk, cmds.file_base_path, compression));
  }

  CVK_TRY_ASSIGN(manifest.signature, signer.sign(manifest));
  CVK_TRY(manifest::write_manifest(manifest, manifest_path));
  print_line("Manifest amended successfully");
  return {};
}

Status prepare(const arguments::Cli& options, const arguments::PrepareCmds& cmds) {
  const auto signer = signing::make_signer(signing_settings(options));
  const auto compression = cmds.disable_compression ? assets::Compression::off : assets::Compression::on;
  return prepare_manifest(options.manifest_path, cmds, compression, *signer);
}

} // namespace cvk::commands
