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
  if (::stat(payload.c_str(), &info) != 0) return fail(last_system_error(payload));
  return static_cast<std::uint64_t>(info.st_size);
}

// The install locations of a tree's entries (`base`, and below it each file's path unless the tree is packed into
// one archive) can be held by the manifest only as UTF-8: one that is not is found before the first payload is
// made, and named (the manifest writer names none).
Status check_install_locations(const assets::WalkList& walk, const fs::path& base, bool packed) {
  constexpr std::string_view k_invalid = ": path contains invalid UTF-8 characters";
  if (!is_valid_utf8(base.native()))
    return fail("--file-base-path " + debug_quoted(lossy_path(base)) + std::string(k_invalid));
  for (std::size_t i = 0; i < walk.size() && !packed; ++i) {
    if (!is_valid_utf8(walk.relative(i))) return fail(debug_quoted(lossy_path(walk.path(i))) + std::string(k_invalid));
  }
  return {};
}

} // namespace

Result<PreparePlan> plan_prepare(const fs::path& manifest_path, const arguments::PrepareCmds& cmds,
                                 Reporter& reporter) {
  PreparePlan plan;
  CVK_TRY_ASSIGN(plan.manifest, manifest::read_manifest(manifest_path, reporter));
  const fs::path& target = cmds.target;
  plan.rootfs_mode = assets::names_regular_file(target);
  if (plan.rootfs_mode && cmds.zip_target) {
    return fail("--zip-target packs a directory tree, but the target " + debug_quoted(lossy_path(target)) +
                " is a single file");
  }
  if (!plan.rootfs_mode) {
    CVK_TRY_ASSIGN(plan.walk, assets::walk_target_tree(target));
    CVK_TRY(check_install_locations(*plan.walk, cmds.file_base_path, cmds.zip_target));
  }
  return plan;
}

Result<manifest::ManifestInfo> finish_prepare(PreparePlan plan, const fs::path& manifest_path,
                                              const arguments::PrepareCmds& cmds, assets::Compression compression,
                                              std::unique_ptr<signing::ReadySigner> signer, Reporter& reporter) {
  manifest::ManifestInfo& manifest = plan.manifest;
  manifest.signature.clear();
  manifest.files.clear();
  manifest.rootfs.reset();
  manifest.pre_install = cmds.pre_install;
  manifest.post_install = cmds.post_install;
  manifest.post_reboot = cmds.post_reboot;

  // The payloads stay under temporary names until the manifest is signed and written: dropped on any failure
  // (and by an interrupt), they leave the tree as it was, the payloads of an earlier run included.
  CleanupOnInterrupt cleanup;
  const std::unique_ptr<PendingBatch> staged = PendingBatch::create();
  if (plan.rootfs_mode) {
    CVK_TRY_ASSIGN(manifest.rootfs, assets::rootfs_entry(cmds.target, compression, reporter, *staged));
  } else if (cmds.zip_target) {
    CVK_TRY_ASSIGN(manifest::FileEntry archive, assets::archive_entry(*plan.walk, cmds.file_base_path, *staged));
    manifest.files.push_back(archive);
  } else {
    CVK_TRY_ASSIGN(manifest.files,
                   assets::tree_entries(*plan.walk, cmds.file_base_path, compression, reporter, *staged));
  }
  plan.walk.reset();

  CVK_TRY_ASSIGN(manifest.signature, signer->sign(manifest));
  // The key is wiped as soon as it has signed, not held while thousands of payloads are put in place.
  signer.reset();
  // Written whole before the first payload is put in place; published after the last.
  CVK_TRY_ASSIGN(PendingFile written, manifest::stage_manifest(manifest, manifest_path));
  CVK_TRY(assets::publish_payloads(*staged, manifest, cmds.target, cmds.file_base_path));
  CVK_TRY(written.commit());
  reporter.line("Manifest amended successfully");
  return std::move(manifest);
}

Result<manifest::ManifestInfo> prepare_manifest(const fs::path& manifest_path, const arguments::PrepareCmds& cmds,
                                                assets::Compression compression, const signing::Signer& signer,
                                                Reporter& reporter) {
  CVK_TRY_ASSIGN(PreparePlan plan, plan_prepare(manifest_path, cmds, reporter));
  // Asked before the work rather than after it: a password that cannot be given fails the run at once.
  CVK_TRY_ASSIGN(std::unique_ptr<signing::ReadySigner> ready, signer.ready(signing::PromptPolicy::ask));
  return finish_prepare(std::move(plan), manifest_path, cmds, compression, std::move(ready), reporter);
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
