#include "commands/prepare.hpp"

#include "commands/options.hpp"

#include "assets/entries.hpp"
#include "assets/walk.hpp"
#include "manifest/file.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace cvk::commands {

namespace fs = std::filesystem;

Status prepare_manifest(const fs::path& manifest_path, const arguments::PrepareCmds& cmds,
                        assets::Compression compression, const signing::Signer& signer) {
  CVK_TRY_ASSIGN(manifest::ManifestInfo manifest, manifest::read_manifest(manifest_path));

  const fs::path& target = cmds.target;
  const bool rootfs_mode = assets::names_regular_file(target);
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
    CVK_TRY_ASSIGN(manifest.rootfs, assets::rootfs_entry(target, compression));
  } else if (cmds.zip_target) {
    CVK_TRY_ASSIGN(manifest::FileEntry archive, assets::archive_entry(target, walk, cmds.file_base_path));
    manifest.files.push_back(std::move(archive));
  } else {
    CVK_TRY_ASSIGN(manifest.files, assets::tree_entries(target, walk, cmds.file_base_path, compression));
  }

  CVK_TRY_ASSIGN(manifest.signature, signer.sign(manifest));
  CVK_TRY(manifest::write_manifest(manifest, manifest_path));
  print_line("Manifest amended successfully");
  return {};
}

Status prepare(const arguments::Cli& options, const arguments::PrepareCmds& cmds) {
  const auto signer = signing::make_signer(signing_settings(options, backend_session(options)));
  const auto compression = cmds.disable_compression ? assets::Compression::off : assets::Compression::on;
  return prepare_manifest(options.manifest_path, cmds, compression, *signer);
}

} // namespace cvk::commands
