#include "commands/release.hpp"

#include "assets/naming.hpp"
#include "backend/retrieval.hpp"
#include "backend/uploads.hpp"
#include "commands/options.hpp"
#include "manifest/file.hpp"
#include "manifest/manifest.hpp"
#include "util/files.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

#include <cstdint>
#include <limits>
#include <sys/stat.h>

namespace cvk::commands {

namespace {

// One uploaded payload and whether prepare generated it (and so may delete it after the release).
struct UploadedFile {
  std::filesystem::path path;
  bool generated = false;
};

Status raise_version(manifest::ManifestInfo& manifest, std::uint32_t by) {
  // Wrapping around would publish a release that every device takes for an old one.
  if (manifest.version > std::numeric_limits<std::uint32_t>::max() - by) {
    return fail("manifest version " + std::to_string(manifest.version) + " cannot be raised any further");
  }
  manifest.version += by;
  return {};
}

// Upload the payload named by `download_location` and replace it with the returned URL.
Status upload_payload(const ReleaseRun& run, std::string& download_location, bool archive,
                      std::vector<UploadedFile>& uploaded) {
  std::filesystem::path path = download_location;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return fail("inconsistency - release was not `prepared` beforehand");
  CVK_TRY_ASSIGN(std::string url, backend::upload_asset(*run.token, run.tags, path));
  uploaded.push_back(UploadedFile{path, archive || assets::is_compressed_payload(path)});
  download_location = std::move(url);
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

} // namespace

Status publish_release(const ReleaseRun& run, const signing::Signer& signer) {
  if (!run.token) return fail("no token defined");
  const std::string& token = *run.token;

  CVK_TRY_ASSIGN(manifest::ManifestInfo local, manifest::read_manifest(run.manifest_path));
  local.id = new_ulid();
  CVK_TRY_ASSIGN(local.ts, manifest::manifest_timestamp());
  local.name = run.name ? *run.name : local.id;

  // Without a current release (or without access to it) there is simply nothing to back up.
  auto current = backend::fetch_latest_manifest(token, run.tags);
  std::optional<std::filesystem::path> backup_path;
  if (current) {
    if (current->version != local.version) return fail(version_mismatch(current->version, local.version));
    manifest::ManifestInfo& backup = *current;
    CVK_TRY(raise_version(backup, 2));
    CVK_TRY_ASSIGN(backup.signature, signer.sign(backup));
    CVK_TRY_ASSIGN(std::string backup_ts, manifest::manifest_timestamp());
    std::filesystem::path path = temp_files_directory() / ("current-manifest-" + backup_ts + ".json");
    print_line("Prepared backup release");
    CVK_TRY(manifest::write_manifest(backup, path));
    backup_path = std::move(path);
  }

  std::vector<UploadedFile> uploaded;
  if (local.rootfs) {
    CVK_TRY(upload_payload(run, local.rootfs->download_location, false, uploaded));
    print_line("Uploaded rootfs");
  }
  for (auto& entry : local.files) {
    CVK_TRY(upload_payload(run, entry.download_location, entry.file_type == "archive", uploaded));
    print_line("Uploaded asset " + entry.name);
  }

  CVK_TRY(raise_version(local, 1));
  CVK_TRY_ASSIGN(local.signature, signer.sign(local));
  CVK_TRY(manifest::write_manifest(local, run.manifest_path));
  CVK_TRY(backend::upload_manifests(token, run.tags, backend::ManifestUpload{run.manifest_path, std::nullopt},
                                    backup_path));
  if (backup_path) print_line("Backup manifest uploaded successfully");
  print_line("Manifest uploaded successfully");

  if (run.generated == GeneratedPayloads::remove) {
    // Only what prepare generated is removed; an asset uploaded as it was is the user's own file.
    std::vector<std::filesystem::path> generated;
    for (const auto& file : uploaded) {
      if (file.generated) generated.push_back(file.path);
    }
    manifest::remove_local_files(generated);
    print_line("Compressed artifacts removed locally");
  }
  return {};
}

Status release(const arguments::Cli& options, const arguments::ReleaseCmds& cmds) {
  const auto signer = signing::make_signer(signing_settings(options));
  return publish_release(ReleaseRun{options.manifest_path, options.token, options.tags, cmds.name,
                                    GeneratedPayloads::remove},
                         *signer);
}

} // namespace cvk::commands
