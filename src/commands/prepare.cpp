/*
 * Turns a target into manifest entries and signs the result: a single regular file becomes the
 * rootfs entry, a directory tree becomes either one archive entry or the entries of its files.
 * `prepare` makes the signer and passes it to `prepare_manifest`, which reads the manifest,
 * replaces its assets and scripts in memory, signs it and writes it last. With --json, `prepare`
 * then measures the payloads and builds the document from the manifest it got back.
 */
#include "commands/prepare.hpp"

#include "commands/options.hpp"
#include "commands/output.hpp"

#include "assets/entries.hpp"
#include "assets/walk.hpp"
#include "manifest/file.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace cvk::commands {

namespace fs = std::filesystem;

namespace {

// The size of a payload that prepare has just written.
Result<std::uint64_t> payload_size(const std::string& payload) {
  struct stat info {};
  // `stat` follows a symbolic link, so the size is that of the file the link leads to.
  if (::stat(payload.c_str(), &info) != 0) return fail(last_system_error());
  return static_cast<std::uint64_t>(info.st_size);
}

} // namespace

Result<manifest::ManifestInfo> prepare_manifest(const fs::path& manifest_path, const arguments::PrepareCmds& cmds,
                                                assets::Compression compression, const signing::Signer& signer,
                                                Reporter& reporter) {
  CVK_TRY_ASSIGN(manifest::ManifestInfo manifest, manifest::read_manifest(manifest_path, reporter));

  const fs::path& target = cmds.target;
  const bool rootfs_mode = assets::names_regular_file(target);
  if (rootfs_mode && cmds.zip_target) {
    return fail("--zip-target packs a directory tree, but the target " + debug_quoted(lossy_path(target)) +
                " is a single file");
  }
  // An interrupted run leaves no temporary file in the tree for a later run to take for an asset.
  CleanupOnInterrupt cleanup;
  // Filled only for a directory target; the branches below that dereference it run only when
  // `rootfs_mode` is false.
  std::optional<assets::WalkList> walk;
  if (!rootfs_mode) {
    CVK_TRY_ASSIGN(walk, assets::walk_target_tree(target));
  }

  // Entries of an earlier run go first, since the archive is appended: with two old files left in,
  // it would become a third entry. Resetting the rootfs keeps a change from a file target to a
  // directory from leaving both kinds behind.
  manifest.signature.clear();
  manifest.files.clear();
  manifest.rootfs.reset();
  manifest.pre_install = cmds.pre_install;
  manifest.post_install = cmds.post_install;
  manifest.post_reboot = cmds.post_reboot;

  if (rootfs_mode) {
    CVK_TRY_ASSIGN(manifest.rootfs, assets::rootfs_entry(target, compression, reporter));
  } else if (cmds.zip_target) {
    CVK_TRY_ASSIGN(manifest::FileEntry archive, assets::archive_entry(*walk, cmds.file_base_path));
    manifest.files.push_back(archive);
  } else {
    CVK_TRY_ASSIGN(manifest.files, assets::tree_entries(*walk, cmds.file_base_path, compression, reporter));
  }
  walk.reset();

  // Signing comes after the last change to entries and scripts, and before the write, so a signing
  // failure returns with the new manifest unwritten.
  CVK_TRY_ASSIGN(manifest.signature, signer.sign(manifest));
  CVK_TRY(manifest::write_manifest(manifest, manifest_path));
  reporter.line("Manifest amended successfully");
  return manifest;
}

Status prepare(const arguments::Cli& options, const arguments::PrepareCmds& cmds) {
  CommandOutput out(cmds.json);
  const auto signer = signing::make_signer(signing_settings(options, backend_session(options)), out.lines());
  const auto compression = cmds.disable_compression ? assets::Compression::off : assets::Compression::on;
  CVK_TRY_ASSIGN(const manifest::ManifestInfo manifest,
                 prepare_manifest(options.manifest_path, cmds, compression, *signer, out.lines()));
  if (!out.json()) return {};
  // The payloads' sizes first: a payload that cannot be looked at fails the command before its document.
  const manifest::PayloadEntries entries = manifest::payload_entries(manifest);
  std::vector<std::uint64_t> sizes;
  sizes.reserve(entries.size());
  for (const manifest::EntryView entry : entries) {
    // The manifest is already written here, so a failed lookup fails the command without undoing
    // the preparation.
    CVK_TRY_ASSIGN(std::uint64_t size, payload_size(std::string(entry.download_location)));
    sizes.push_back(size);
  }
  return out.succeeded([&](JsonEmitter& json) {
    json.key("manifest");
    emit_path(json, options.manifest_path);
    json.key("version");
    json.number(manifest.version);
    json.key("signature");
    json.string(manifest.signature);
    json.key("assets");
    json.begin_array();
    // Walks `sizes` in step with `entries`: both loops take the same order, so `sizes[0]` belongs
    // to the first entry.
    std::size_t next = 0;
    for (const manifest::EntryView entry : entries) {
      json.begin_object();
      json.key("name");
      json.string(entry.name);
      json.key("install_location");
      // A rootfs has no install location to report; the key stays with null, so every asset object
      // has the same keys.
      if (entry.kind == manifest::EntryKind::rootfs) {
        json.null();
      } else {
        emit_text(json, entry.install_location);
      }
      json.key("payload");
      json.string(entry.download_location);
      json.key("hash");
      json.string(entry.hash);
      json.key("size");
      json.number(sizes[next++]);
      json.key("kind");
      json.string(manifest::entry_kind_name(entry.kind));
      json.end_object();
    }
    json.end_array();
  });
}

} // namespace cvk::commands
