#include "commands/release.hpp"

#include "assets/compress.hpp"
#include "assets/naming.hpp"
#include "assets/payload.hpp"
#include "backend/download_url.hpp"
#include "backend/retrieval.hpp"
#include "backend/uploads.hpp"
#include "commands/options.hpp"
#include "commands/output.hpp"
#include "commands/transfer_report.hpp"
#include "manifest/file.hpp"
#include "manifest/manifest.hpp"
#include "manifest/released.hpp"
#include "signing/trust.hpp"
#include "util/files.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

#include <cerrno>
#include <cstdint>
#include <limits>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace cvk::commands {

namespace {

namespace fs = std::filesystem;

Status check_raise(std::uint32_t version, std::uint32_t by) {
  // Wrapping around would publish a release that every device takes for an old one.
  if (version > std::numeric_limits<std::uint32_t>::max() - by) {
    return fail("manifest version " + std::to_string(version) + " cannot be raised any further");
  }
  return {};
}

Status raise_version(manifest::ManifestInfo& manifest, std::uint32_t by) {
  CVK_TRY(check_raise(manifest.version, by));
  manifest.version += by;
  return {};
}

std::string version_mismatch(std::uint32_t remote, std::uint32_t local) {
  // The hint names 'fetch-manifest', not the `fetch-current` command: the wording is kept as users know it.
  return "error: remote manifest version '" + std::to_string(remote) + "' is different than local '" +
         std::to_string(local) +
         "'\n        to override the currently uploaded manifest, remove your local 'manifest.json' "
         "file,\n        and fetch the latest available manifest with 'fetch-manifest' - you can then "
         "carry on with 'prepare' and 'release'";
}

fs::path payload_path(const manifest::EntryView& entry) { return fs::path(std::string(entry.download_location)); }

// Why the payload location of an entry is no file that prepare wrote: `stat_errno` is why stat failed (0 when it
// found `info`).
Error not_a_payload(const fs::path& path, int stat_errno, const struct stat& info) {
  if (starts_with_ignore_case(path.native(), "http://") || starts_with_ignore_case(path.native(), "https://")) {
    return Error(debug_quoted(lossy_path(path)) + " is a download location, not a local payload");
  }
  if (stat_errno != 0) return system_error(stat_errno, path);
  if (S_ISDIR(info.st_mode)) return system_error(EISDIR, path);
  return Error(debug_quoted(lossy_path(path)) + " is not a regular file");
}

// The payload named by an entry, checked against the hash the manifest records for it: what is uploaded is
// exactly what was prepared and signed.
Result<PlannedPayload> check_payload(const manifest::EntryView& entry) {
  const fs::path path = payload_path(entry);
  const std::string_view hash = entry.hash;
  const bool archive = entry.kind == manifest::EntryKind::archive;
  struct stat info {};
  // Only a regular file can be a payload that prepare wrote; a URL (a released manifest) or anything else
  // means the manifest was not prepared here.
  const int found = ::stat(path.c_str(), &info) == 0 ? 0 : errno;
  if (found != 0 || !S_ISREG(info.st_mode)) {
    return fail_wrapped("inconsistency - release was not `prepared` beforehand", not_a_payload(path, found, info));
  }
  CVK_TRY_ASSIGN(std::string actual, assets::sha256_file_hex(path, assets::DigestThread::own));
  if (actual != hash) {
    // The file's own digest is not shown: the path may name any file of this machine.
    return fail("the payload " + debug_quoted(lossy_path(path)) +
                " no longer matches the manifest, which records the SHA-256 " + debug_quoted(hash) +
                "; run `prepare` again");
  }
  // An intact payload made before its asset was rebuilt would publish the old build.
  CVK_TRY(assets::check_payload_current(path, info));
  // Only what prepare generated may be deleted after the release: a file with the name of a compressed
  // payload, or of the archive for an archive entry, itself a regular file and never through a link.
  struct stat link_info {};
  const bool named_generated = assets::is_compressed_payload(path) || (archive && assets::is_archive_payload(path));
  const bool generated = named_generated && ::lstat(path.c_str(), &link_info) == 0 && S_ISREG(link_info.st_mode);
  return PlannedPayload{.size = static_cast<std::uint64_t>(info.st_size),
                        .generated = generated,
                        .device = static_cast<std::uint64_t>(link_info.st_dev),
                        .inode = static_cast<std::uint64_t>(link_info.st_ino)};
}

// Whether the generated payload at `path` is still the very file that was planned: one replaced since (by a
// second prepare, or by a link) belongs to someone else and stays.
bool still_planned_file(const fs::path& path, const PlannedPayload& payload) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         static_cast<std::uint64_t>(info.st_dev) == payload.device &&
         static_cast<std::uint64_t>(info.st_ino) == payload.inode;
}

// Only a release that the signing key signed is signed again as a backup: a backend that serves any other
// content as its current release would otherwise get this key's signature on it. The check's findings.
Result<signing::SignatureCheck> check_backup(const ReleaseRun& run, const manifest::ManifestInfo& current,
                                             const signing::ReadySigner& signer) {
  const std::string release = "the backend's current release " + debug_quoted(current.id) + " (version " +
                              std::to_string(current.version) + ")";
  const std::string without_backup = "`" + run.command + " --no-backup` releases without a backup";
  auto check = [&]() -> Result<signing::SignatureCheck> {
    CVK_TRY_ASSIGN(std::string key, signer.public_key());
    return signing::check_manifest_signature(current, key);
  }();
  if (!check) {
    return fail_wrapped(release +
                            " cannot be checked before it is signed again as a backup: that needs the public key of "
                            "the signing key (for the external method, --public-key); " +
                            without_backup,
                        check.error());
  }
  if (!check->valid) {
    return fail_wrapped(release + " is not signed by this key, so it is not signed again as a backup; " +
                            without_backup,
                        Error(check->problem));
  }
  return check;
}

// Call `visit` with the index, the entry and the planned payload of each payload entry of `manifest`, in
// manifest order: the rootfs entry first, then the files.
template <typename Visit>
void for_each_payload(const manifest::ManifestInfo& manifest, const std::vector<PlannedPayload>& payloads,
                      Visit visit) {
  std::size_t index = 0;
  for (const manifest::EntryView entry : manifest::payload_entries(manifest)) {
    visit(index, entry, payloads[index]);
    ++index;
  }
}

// Call `visit` with the path of each generated payload of `plan` that the release deletes afterwards, as
// `run.generated` says.
template <typename Visit> void for_each_removal(const ReleaseRun& run, const ReleasePlan& plan, Visit visit) {
  if (run.generated != GeneratedPayloads::remove) return;
  for_each_payload(plan.local, plan.payloads,
                   [&](std::size_t, const manifest::EntryView& entry, const PlannedPayload& payload) {
                     if (payload.generated) visit(entry.download_location);
                   });
}

// The line that tells what became of a payload: "<verb> rootfs" or "<verb> asset NAME".
std::string payload_line(std::string_view verb, const manifest::EntryView& entry) {
  if (entry.kind == manifest::EntryKind::rootfs) return std::string(verb) + " rootfs";
  return std::string(verb) + " asset " + escape_controls(entry.name);
}

// Whether the payload at `index` takes over the current release's URL instead of being uploaded.
bool is_reused(const ReleasePlan& plan, std::size_t index) {
  return !plan.reuse.empty() && plan.reuse[index].has_value();
}

// For each payload, the payload entry of `current` with the same hash, if there is one.
std::vector<std::optional<std::uint32_t>> payloads_held(const manifest::ManifestInfo& local,
                                                        const manifest::ManifestInfo& current) {
  const manifest::PayloadsByHash held(current);
  std::vector<std::optional<std::uint32_t>> reuse;
  reuse.reserve(manifest::payload_entries(local).size());
  for (const manifest::EntryView entry : manifest::payload_entries(local)) {
    const std::optional<std::size_t> index = held.find(entry.hash);
    reuse.push_back(index ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*index)) : std::nullopt);
  }
  return reuse;
}

// A release's change against the backend's current release, as its lines and its JSON document show it.
struct ChangeReport {
  const manifest::ManifestInfo& local;
  const std::vector<PlannedPayload>& payloads; // the local manifest's, with their sizes
  const manifest::ManifestInfo* current;       // none: the backend has no release for these tags
  std::uint32_t current_version;               // as it was fetched
  const manifest::ManifestChanges& changes;

  manifest::ChangeTotals totals() const {
    // The manifest records no sizes: only those of the local payloads are known.
    return manifest::change_totals(
        changes, [this](std::size_t i) -> std::optional<std::uint64_t> { return payloads[i].size; }, {});
  }
};

constexpr std::size_t k_listed_changes = 20;

// An entry as the lines of a change name it: its install location, or the rootfs entry with its name; quoted,
// since the current release's come from the backend.
std::string change_subject(const manifest::EntryView& entry) {
  if (entry.kind == manifest::EntryKind::rootfs) return "rootfs " + debug_quoted(entry.name);
  return debug_quoted(entry.install_location);
}

std::string sized_total(const manifest::ChangeTotal& total, std::string_view what) {
  return std::to_string(total.count) + " " + std::string(what) + " (" + std::to_string(total.bytes) + " bytes)";
}

// "Changes against ...: the four counts", then a line for each new, changed and removed entry, up to a limit.
void print_changes(Reporter& reporter, const ChangeReport& report) {
  const manifest::ChangeTotals totals = report.totals();
  const std::string against =
      report.current ? "Changes against the current release (version " + std::to_string(report.current_version) + ")"
                     : std::string("Changes against no release (the backend has none for these tags)");
  // The sizes of removed payloads are not known here: the manifest records none.
  reporter.line(against + ": " + sized_total(totals.added, "new") + ", " + sized_total(totals.changed, "changed") +
                ", " + sized_total(totals.unchanged, "unchanged") + ", " + std::to_string(totals.removed.count) +
                " removed");
  std::size_t listed = 0;
  auto list = [&](std::string line) {
    if (listed++ < k_listed_changes) reporter.line(line);
  };
  const manifest::PayloadEntries entries = manifest::payload_entries(report.local);
  for (std::size_t i = 0; i < report.changes.entries.size(); ++i) {
    if (report.changes.entries[i] == manifest::Change::added) list("New: " + change_subject(entries[i]));
    if (report.changes.entries[i] == manifest::Change::changed) list("Changed: " + change_subject(entries[i]));
  }
  if (report.current) {
    const manifest::PayloadEntries before = manifest::payload_entries(*report.current);
    for (std::size_t index : report.changes.removed)
      list("Removed: " + change_subject(before[index]));
  }
  if (listed > k_listed_changes) reporter.line("... and " + std::to_string(listed - k_listed_changes) + " more");
}

void change_entry_members(JsonEmitter& json, const manifest::EntryView& entry) {
  json.key("name");
  emit_text(json, entry.name);
  json.key("install_location");
  if (entry.kind == manifest::EntryKind::rootfs) {
    json.null();
  } else {
    emit_text(json, entry.install_location);
  }
  json.key("hash");
  emit_text(json, entry.hash);
}

// The "changes" member: what changes against the current release, with the four counts and the entries that
// differ.
void changes_member(JsonEmitter& json, const ChangeReport& report) {
  const manifest::ChangeTotals totals = report.totals();
  const manifest::PayloadEntries entries = manifest::payload_entries(report.local);
  json.key("changes");
  json.begin_object();
  json.key("against");
  if (report.current) {
    json.begin_object();
    json.key("id");
    emit_text(json, report.current->id);
    json.key("version");
    json.number(report.current_version);
    json.end_object();
  } else {
    json.null();
  }
  for (const manifest::Change kind : {manifest::Change::added, manifest::Change::changed}) {
    const manifest::ChangeTotal& total = kind == manifest::Change::added ? totals.added : totals.changed;
    json.key(manifest::change_name(kind));
    json.begin_object();
    json.key("count");
    json.number(total.count);
    json.key("bytes");
    json.number(total.bytes);
    json.key("entries");
    json.begin_array();
    for (std::size_t i = 0; i < report.changes.entries.size(); ++i) {
      if (report.changes.entries[i] != kind) continue;
      json.begin_object();
      change_entry_members(json, entries[i]);
      json.key("size");
      json.number(report.payloads[i].size);
      json.end_object();
    }
    json.end_array();
    json.end_object();
  }
  json.key("unchanged");
  json.begin_object();
  json.key("count");
  json.number(totals.unchanged.count);
  json.key("bytes");
  json.number(totals.unchanged.bytes);
  json.end_object();
  json.key("removed");
  json.begin_object();
  json.key("count");
  json.number(totals.removed.count);
  json.key("bytes");
  json.null(); // the manifest records no sizes
  json.key("entries");
  json.begin_array();
  if (report.current) {
    const manifest::PayloadEntries before = manifest::payload_entries(*report.current);
    for (std::size_t index : report.changes.removed) {
      json.begin_object();
      change_entry_members(json, before[index]);
      json.end_object();
    }
  }
  json.end_array();
  json.end_object();
  json.end_object();
}

} // namespace

Result<ReleasePlan> plan_release(const ReleaseRun& run, Reporter& reporter) {
  if (!run.session.token) return fail("no token defined");
  ReleasePlan plan;
  CVK_TRY_ASSIGN(plan.local, manifest::read_manifest(run.manifest_path, reporter));
  plan.local.id = new_ulid();
  CVK_TRY_ASSIGN(plan.local.ts, manifest::manifest_timestamp());
  plan.local.name = run.name ? *run.name : plan.local.id;

  // Only "no release yet" means there is nothing to back up. Any other failure (a refused token, a server
  // error, no connection) leaves the released version unknown, and publishing over it blind could replace
  // a newer release.
  auto current = backend::fetch_latest_manifest(run.session);
  if (current) {
    CVK_TRY(manifest::check_released_locations(*current, backend::download_url_fault));
    if (current->version != plan.local.version) return fail(version_mismatch(current->version, plan.local.version));
    plan.current = std::move(*current);
    plan.backup = run.backup;
  } else if (current.error().root_cause().http_status() != 404) {
    return std::unexpected(std::move(current).error());
  }

  // Raising the versions must not fail after the uploads: check now that they can be raised.
  CVK_TRY(check_raise(plan.local.version, 1));
  if (plan.backup) CVK_TRY(check_raise(plan.current->version, 2));

  for (const manifest::EntryView entry : manifest::payload_entries(plan.local)) {
    CVK_TRY_ASSIGN(PlannedPayload payload, check_payload(entry));
    plan.payloads.push_back(payload);
  }
  plan.changes = manifest::compare_manifests(plan.current ? &*plan.current : nullptr, plan.local);
  if (run.incremental && plan.current) plan.reuse = payloads_held(plan.local, *plan.current);
  return plan;
}

Result<PublishedRelease> publish_release(const ReleaseRun& run, const signing::Signer& signer, Reporter& reporter) {
  CVK_TRY_ASSIGN(ReleasePlan plan, plan_release(run, reporter));
  manifest::ManifestInfo& local = plan.local;
  // Signing cannot fail for want of a key after the uploads: the key is read (and decrypted, its password
  // asked once for both signatures) or the program found before anything is sent.
  CVK_TRY_ASSIGN(std::unique_ptr<signing::ReadySigner> ready, signer.ready(signing::PromptPolicy::ask));
  if (plan.backup) CVK_TRY(check_backup(run, *plan.current, *ready));

  // The backup raises the current release's version: the change is told against the version devices have now.
  const std::uint32_t current_version = plan.current ? plan.current->version : 0;
  std::optional<PublishedBackup> published_backup;
  std::optional<fs::path> backup_path;
  if (plan.backup) {
    manifest::ManifestInfo& backup = *plan.current;
    CVK_TRY(raise_version(backup, 2));
    CVK_TRY_ASSIGN(backup.signature, ready->sign(backup));
    CVK_TRY_ASSIGN(std::string backup_ts, manifest::manifest_timestamp());
    fs::path path = temp_files_directory() / ("current-manifest-" + backup_ts + ".json");
    reporter.line("Prepared backup release");
    CVK_TRY(manifest::write_manifest(backup, path));
    published_backup = PublishedBackup{path, backup.version};
    backup_path = std::move(path);
  }

  // The payloads come in manifest order: the rootfs entry first, then the files. Several go up at once; each is
  // reported, and its URL recorded, once every earlier one is up or reused. Each entry's path is taken before its
  // location becomes the URL.
  std::vector<std::string> sources;
  sources.reserve(plan.payloads.size());
  std::vector<std::uint32_t> sent; // the payloads uploaded; the others take over the current release's URLs
  std::uint64_t upload_bytes = 0;
  for_each_payload(local, plan.payloads,
                   [&](std::size_t index, const manifest::EntryView& entry, const PlannedPayload& payload) {
                     sources.emplace_back(entry.download_location);
                     if (is_reused(plan, index)) return;
                     sent.push_back(static_cast<std::uint32_t>(index));
                     upload_bytes += payload.size;
                   });
  std::vector<bool> reused;
  if (!plan.reuse.empty()) {
    reused.resize(plan.reuse.size());
    const manifest::PayloadEntries held = manifest::payload_entries(*plan.current);
    for (std::size_t i = 0; i < plan.reuse.size(); ++i) {
      if (!plan.reuse[i]) continue;
      reused[i] = true;
      manifest::set_download_location(local, i, held[*plan.reuse[i]].download_location);
    }
  }
  {
    const std::size_t reused_count = sources.size() - sent.size();
    TransferReport report(reused_count == 0 ? std::string("Uploading")
                                            : "Uploading (" + std::to_string(reused_count) + " reused)",
                          upload_bytes, sent.size(), reporter);
    // A reused payload's line comes where it stands in the manifest: before the line of the next upload.
    std::size_t next_line = 0;
    auto reused_lines_before = [&](std::size_t end) {
      for (; next_line < end; ++next_line)
        report.line(payload_line("Reused", manifest::payload_entries(local)[next_line]));
    };
    CVK_TRY(backend::upload_assets(
        run.session, sent.size(),
        [&](std::size_t k) {
          // Checked in the plan and hashed again on its way out: a payload rewritten since (by a second `prepare`)
          // stops the release instead of going out under the manifest's hash. An entry's hash stays as it is while
          // the locations of the entries before it become URLs.
          return backend::PayloadUpload{sources[sent[k]], std::string(manifest::payload_entries(local)[sent[k]].hash)};
        },
        [&](std::size_t k, std::string url) {
          const std::size_t i = sent[k];
          reused_lines_before(i);
          manifest::set_download_location(local, i, url);
          report.item_done(payload_line("Uploaded", manifest::payload_entries(local)[i]));
          next_line = i + 1;
        },
        &report));
    reused_lines_before(sources.size());
  }

  CVK_TRY(raise_version(local, 1));
  CVK_TRY_ASSIGN(local.signature, ready->sign(local));
  // Both manifests are signed: the key is wiped now, not held while they go up.
  ready.reset();
  // The new manifest replaces the local one only once the backend took it: after a failed upload the local
  // manifest is as it was, and the release can simply be run again.
  CVK_TRY_ASSIGN(PendingFile staged, manifest::stage_manifest(local, run.manifest_path));
  CVK_TRY(backend::upload_manifests(
      run.session, backend::ManifestUpload{staged.temp_path(), run.manifest_path.filename().native()}, backup_path));
  CVK_TRY(staged.commit());
  if (backup_path) reporter.line("Backup manifest uploaded successfully");
  reporter.line("Manifest uploaded successfully");

  std::vector<std::size_t> removed;
  if (run.generated == GeneratedPayloads::remove) {
    // Only what prepare generated is removed; an asset uploaded as it was is the user's own file. Every file is
    // looked at before the first is deleted.
    std::vector<std::size_t> planned;
    for (std::size_t i = 0; i < sources.size(); ++i) {
      if (plan.payloads[i].generated && still_planned_file(fs::path(sources[i]), plan.payloads[i]))
        planned.push_back(i);
    }
    for (std::size_t i : planned) {
      if (manifest::remove_local_file(fs::path(sources[i]), reporter)) removed.push_back(i);
    }
    reporter.line("Compressed artifacts removed locally");
  }
  PublishedRelease published{.manifest = std::move(local),
                             .backup = std::move(published_backup),
                             .payloads = std::move(plan.payloads),
                             .sources = std::move(sources),
                             .removed = std::move(removed),
                             .reused = std::move(reused),
                             .current = std::move(plan.current),
                             .current_version = current_version,
                             .changes = std::move(plan.changes)};
  return published;
}

Result<ReleasePlan> print_release_plan(const ReleaseRun& run, const signing::Signer& signer, Reporter& reporter) {
  CVK_TRY_ASSIGN(ReleasePlan plan, plan_release(run, reporter));
  // Checked as far as it can be without asking: a local key whose password was not given is only looked at.
  CVK_TRY_ASSIGN(const std::unique_ptr<signing::ReadySigner> ready, signer.ready(signing::PromptPolicy::never));
  std::optional<signing::SignatureCheck> backup_check;
  if (plan.backup && ready) {
    CVK_TRY_ASSIGN(backup_check, check_backup(run, *plan.current, *ready));
  }
  reporter.line("Dry run: nothing is uploaded, signed, written or deleted");
  if (plan.backup) {
    reporter.line("Backup: the current release (version " + std::to_string(plan.current->version) +
                  ") would be kept as a backup with version " + std::to_string(plan.current->version + 2));
    // The algorithm and key id are read from the signature that the backend sent.
    reporter.line(backup_check ? "Backup signature: made by this key (" + escape_controls(backup_check->algorithm) +
                                     " key " + escape_controls(backup_check->key_id) + ")"
                               : "Backup signature: checked when the release runs, once the key's password is given");
  } else if (plan.current) {
    reporter.line("Backup: none, --no-backup leaves the current release (version " +
                  std::to_string(plan.current->version) + ") as it is");
  } else {
    reporter.line("Backup: none, the backend has no release for these tags yet");
  }
  print_changes(reporter, ChangeReport{plan.local, plan.payloads, plan.current ? &*plan.current : nullptr,
                                       plan.current ? plan.current->version : 0, plan.changes});
  for_each_payload(
      plan.local, plan.payloads,
      [&](std::size_t index, const manifest::EntryView& entry, const PlannedPayload& payload) {
        // A reused payload is shown with the URL it takes over.
        const std::string_view location =
            is_reused(plan, index) ? manifest::payload_entries(*plan.current)[*plan.reuse[index]].download_location
                                   : entry.download_location;
        const std::string shown = escape_controls(location) + " (" + std::to_string(payload.size) + " bytes, sha256 " +
                                  escape_controls(entry.hash) + ")";
        reporter.line(payload_line(is_reused(plan, index) ? "Would reuse" : "Would upload", entry) + ": " + shown);
      });
  reporter.line("Version: " + std::to_string(plan.local.version) + " -> " + std::to_string(plan.local.version + 1));
  for_each_removal(run, plan,
                   [&](std::string_view path) { reporter.line("Would remove afterwards: " + escape_controls(path)); });
  reporter.line("The release would start its uploads");
  return plan;
}

void published_release_members(JsonEmitter& json, const ReleaseRun& run, const PublishedRelease& published) {
  const manifest::ManifestInfo& m = published.manifest;
  json.key("id");
  json.string(m.id);
  json.key("name");
  emit_text(json, m.name);
  json.key("version");
  json.number(m.version);
  json.key("ts");
  json.string(m.ts);
  json.key("manifest");
  emit_path(json, run.manifest_path);
  json.key("backup");
  if (published.backup) {
    json.begin_object();
    json.key("path");
    emit_path(json, published.backup->path);
    json.key("version");
    json.number(published.backup->version);
    json.end_object();
  } else {
    json.null();
  }
  // The payloads uploaded, then those whose URLs were taken over from the current release.
  for (const bool reused : {false, true}) {
    json.key(reused ? "reused" : "uploaded");
    json.begin_array();
    for_each_payload(m, published.payloads,
                     [&](std::size_t index, const manifest::EntryView& entry, const PlannedPayload& payload) {
                       const bool was_reused = !published.reused.empty() && published.reused[index];
                       if (was_reused != reused) return;
                       json.begin_object();
                       json.key("name");
                       json.string(entry.name);
                       json.key("payload");
                       emit_path(json, fs::path(published.sources[index]));
                       json.key("download_location");
                       emit_text(json, entry.download_location);
                       json.key("hash");
                       json.string(entry.hash);
                       json.key("size");
                       json.number(payload.size);
                       json.end_object();
                     });
    json.end_array();
  }
  json.key("removed");
  json.begin_array();
  for (std::size_t index : published.removed)
    emit_path(json, fs::path(published.sources[index]));
  json.end_array();
  changes_member(json, ChangeReport{m, published.payloads, published.current ? &*published.current : nullptr,
                                    published.current_version, published.changes});
}

namespace {

// The members of the JSON document of a dry run.
void plan_members(JsonEmitter& json, const ReleaseRun& run, const ReleasePlan& plan) {
  json.key("dry_run");
  json.boolean(true);
  json.key("backup");
  if (plan.backup) {
    json.begin_object();
    json.key("version");
    json.number(plan.current->version + 2);
    json.end_object();
  } else {
    json.null();
  }
  json.key("version");
  json.begin_object();
  json.key("from");
  json.number(plan.local.version);
  json.key("to");
  json.number(plan.local.version + 1);
  json.end_object();
  // The payloads the release would upload, then those whose URLs it would take over from the current release.
  for (const bool reused : {false, true}) {
    json.key(reused ? "reused" : "uploads");
    json.begin_array();
    for_each_payload(plan.local, plan.payloads,
                     [&](std::size_t index, const manifest::EntryView& entry, const PlannedPayload& payload) {
                       if (is_reused(plan, index) != reused) return;
                       json.begin_object();
                       json.key("name");
                       json.string(entry.name);
                       json.key("payload");
                       emit_text(json, entry.download_location);
                       json.key("size");
                       json.number(payload.size);
                       json.key("hash");
                       json.string(entry.hash);
                       if (reused) {
                         json.key("download_location");
                         emit_text(json,
                                   manifest::payload_entries(*plan.current)[*plan.reuse[index]].download_location);
                       }
                       json.end_object();
                     });
    json.end_array();
  }
  json.key("remove");
  json.begin_array();
  for_each_removal(run, plan, [&](std::string_view path) { emit_text(json, path); });
  json.end_array();
  changes_member(json, ChangeReport{plan.local, plan.payloads, plan.current ? &*plan.current : nullptr,
                                    plan.current ? plan.current->version : 0, plan.changes});
}

} // namespace

Status release(const arguments::Cli& options, const arguments::ReleaseCmds& cmds) {
  const ReleaseRun run{.manifest_path = options.manifest_path,
                       .session = backend_session(options, {cmds.retries, cmds.transfers}),
                       .name = cmds.name,
                       .generated = GeneratedPayloads::remove,
                       .backup = !cmds.no_backup,
                       .incremental = cmds.incremental};
  CommandOutput out(cmds.json);
  const auto signer = signing::make_signer(signing_settings(options, run.session), out.lines());
  if (cmds.dry_run) {
    CVK_TRY_ASSIGN(const ReleasePlan plan, print_release_plan(run, *signer, out.lines()));
    return out.succeeded([&](JsonEmitter& json) { plan_members(json, run, plan); });
  }
  // An interrupt takes back what the run was writing: the backup manifest, a signer's files.
  CleanupOnInterrupt cleanup;
  CVK_TRY_ASSIGN(const PublishedRelease published, publish_release(run, *signer, out.lines()));
  return out.succeeded([&](JsonEmitter& json) { published_release_members(json, run, published); });
}

} // namespace cvk::commands
