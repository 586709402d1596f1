#include "manifest/file.hpp"

#include "util/files.hpp"
#include "util/text.hpp"

#include <cerrno>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

namespace cvk::manifest {

namespace {

Status publish_manifest(const ManifestInfo& manifest, const std::filesystem::path& target) {
  CVK_TRY_ASSIGN(std::string text, manifest_to_pretty_json(manifest));
  return write_file_atomic(target, text, WriteMode::replace);
}

} // namespace

Result<ManifestInfo> read_manifest(const std::filesystem::path& path, Reporter& reporter) {
  auto text = read_file(path);
  if (!text) return fail_wrapped("ERR: invalid manifest", text.error());
  if (!is_valid_utf8(*text)) {
    return fail_wrapped("ERR: invalid manifest", Error("stream did not contain valid UTF-8"));
  }
  auto manifest = manifest_from_json(*text);
  if (!manifest) return fail_wrapped("ERR: invalid manifest", manifest.error());
  reporter.line("Read manifest at " + lossy_path(path));
  return manifest;
}

Status write_manifest(const ManifestInfo& manifest, const std::filesystem::path& path) {
  return publish_manifest(manifest, path);
}

Result<PendingFile> stage_manifest(const ManifestInfo& manifest, const std::filesystem::path& path) {
  CVK_TRY_ASSIGN(std::string text, manifest_to_pretty_json(manifest));
  const std::filesystem::path destination = write_destination(path);
  CVK_TRY_ASSIGN(PendingFile file, PendingFile::create(destination));
  CVK_TRY(file.copy_permissions_of(destination));
  CVK_TRY(write_all(file.fd(), text));
  return file;
}

Status generate_manifest(const std::filesystem::path& path, Reporter& reporter) {
  CVK_TRY(refuse_existing_file(path));
  CVK_TRY_ASSIGN(std::string ts, manifest_timestamp());
  ManifestInfo manifest;
  manifest.ts = std::move(ts);
  manifest.version = 1;
  manifest.name = "default";
  CVK_TRY(publish_manifest(manifest, path));
  reporter.line("Manifest generated at: " + lossy_path(path));
  return {};
}

Result<std::string> timestamp_text(std::int64_t seconds, std::int64_t nanoseconds) {
  if (seconds < 0) return fail("second time provided was later than self");
  return std::to_string(seconds) + "." + std::to_string(nanoseconds);
}

Result<std::string> manifest_timestamp() {
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return fail(last_system_error());
  return timestamp_text(now.tv_sec, now.tv_nsec);
}

std::vector<std::filesystem::path> remove_local_files(const std::vector<std::filesystem::path>& paths,
                                                      Reporter& reporter) {
  std::vector<std::filesystem::path> removed;
  for (const std::filesystem::path& path : paths) {
    if (::unlink(path.c_str()) != 0) {
      reporter.line("Error removing file " + lossy_path(path) + ": " + last_system_error().message());
    } else {
      removed.push_back(path);
    }
  }
  return removed;
}

} // namespace cvk::manifest
