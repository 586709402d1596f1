/*
 * Turns a target on disk into manifest entries and later moves the payloads made for them into
 * place. An image gives one rootfs entry, a walked tree gives one entry per file or a single
 * archive entry. Each builder hands its payloads to the shared `staged` batch, and
 * publish_payloads runs last, working out the final paths from the manifest and the target. Batch
 * order and entry order must therefore match, and target and base must be the ones the entries
 * were built with.
 */
#include "assets/entries.hpp"

#include "assets/cpus.hpp"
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
  // A failing stat also gives false, so a missing target looks the same as a directory here.
  return ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<manifest::RootfsEntry> rootfs_entry(const fs::path& target, Compression compression, Reporter& reporter,
                                           PendingBatch& staged) {
  // The name comes first, so a target without one fails before any payload is made.
  CVK_TRY_ASSIGN(std::string name, target_name(target));
  CVK_TRY_ASSIGN(Payload payload, make_payload(target, compression, reporter, &staged));
  return manifest::RootfsEntry{std::move(name), lossy_path(payload.path), std::move(payload.hash), std::nullopt,
                               std::nullopt};
}

namespace {

// The files of a walk as the payload runner sees them.
class WalkAssets final : public AssetList {
public:
  // Holds only a reference, so the walk must outlive this adapter.
  explicit WalkAssets(const WalkList& walk) : m_walk(walk) {}
  std::size_t size() const override { return m_walk.size(); }
  fs::path path(std::size_t index) const override { return m_walk.path(index); }
  std::string_view directory(std::size_t index) const override { return m_walk.directory(index); }
  Listed listed(std::size_t index) const override { return m_walk.listed(index); }

private:
  const WalkList& m_walk;
};

} // namespace

Result<manifest::FileEntries> tree_entries(const WalkList& walk, const fs::path& base, Compression compression,
                                           Reporter& reporter, PendingBatch& staged) {
  // Each entry is made when its payload is taken, in walk order, from the texts it needs at hand: nothing of
  // the tree is held twice.
  manifest::FileEntries entries;
  // These are overwritten on each call of `take`, so an entry must not keep views into them once
  // append returns.
  fs::path asset;
  fs::path install_location;
  std::string name;
  std::string download_location;
  std::string hash;
  auto take = [&](std::size_t index, const Digest& digest) -> Status {
    asset = walk.path(index);
    install_location = base / std::string(walk.relative(index));
    name = lossy_path(asset.filename());
    // With compression off the asset is its own payload, so its own path is recorded.
    download_location = lossy_path(compression == Compression::on ? compressed_payload_path(asset) : asset);
    hash = digest_hex(digest);
    entries.append(manifest::EntryView{manifest::EntryKind::file, name, install_location.native(), download_location,
                                       hash, std::nullopt, std::nullopt, std::nullopt});
    return {};
  };
  CVK_TRY(make_payloads(WalkAssets(walk), compression, available_cpus(), take, reporter, &staged));
  return entries;
}

Result<manifest::FileEntry> archive_entry(const WalkList& walk, const fs::path& base, PendingBatch& staged) {
  CVK_TRY_ASSIGN(ZipPayload archive, make_zip_payload(walk, &staged));
  CVK_TRY_ASSIGN(std::string name, target_name(walk.target()));
  // Joining with an empty path ends the location in a separator: "/opt/app" becomes "/opt/app/".
  return manifest::FileEntry{std::move(name),
                             base / "",
                             lossy_path(archive.path),
                             std::move(archive.hash),
                             std::nullopt,
                             std::nullopt,
                             std::string(manifest::k_archive_file_type)};
}

Status publish_payloads(PendingBatch& staged, const manifest::ManifestInfo& manifest, const fs::path& target,
                        const fs::path& base) {
  if (staged.size() == 0) return {};
  if (manifest.rootfs) return staged.publish(1, [&](std::size_t) { return compressed_payload_path(target); });
  const manifest::FileEntries& files = manifest.files;
  // The kind is tested as well as the count, because a tree holding one plain file also has a
  // single entry.
  if (files.size() == 1 && files[0].kind == manifest::EntryKind::archive) {
    return staged.publish(1, [&](std::size_t) { return zip_archive_path(target); });
  }
  // Each entry's install location is the base joined with the file's path below the target (as tree_entries
  // made it), so the asset, and with it its payload, is found again from the entry without keeping the walk.
  const std::string prefix = (base / "").native();
  // All entries are checked before publishing starts, so a mismatched base moves nothing.
  for (const manifest::EntryView entry : files) {
    if (!entry.install_location.starts_with(prefix)) {
      return fail("internal error: the install location " + debug_quoted(lossy_utf8(entry.install_location)) +
                  " is not below " + debug_quoted(lossy_path(base)));
    }
  }
  return staged.publish(
      files.size(),
      [&](std::size_t index) {
        // With base "/opt/app" the prefix is "/opt/app/", so "/opt/app/bin/run" leaves "bin/run",
        // which is looked up below the target. The index serves both the batch and the entries.
        const std::string_view below = files[index].install_location.substr(prefix.size());
        return compressed_payload_path(target / std::string(below));
      },
      available_cpus());
}

} // namespace cvk::assets
