#include "manifest/file.hpp"

#include "util/files.hpp"
#include "util/text.hpp"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace cvk::manifest {

namespace {

// What the reader found wrong with the text of the manifest file at `path`, the file named in front of it; a
// failure to read, which names the file already, as it is.
Error about_manifest_text(const Error& error, const std::filesystem::path& path) {
  if (error.names_file()) return error;
  std::string message = debug_quoted(lossy_path(path)) + ": " + error.message();
  if (error.cause() == nullptr) return Error(std::move(message));
  return Error::wrap(std::move(message), *error.cause());
}

// The pretty form written into the temporary file of `destination` as it is produced.
Result<PendingFile> write_pending(const ManifestInfo& manifest, const std::filesystem::path& destination) {
  CVK_TRY_ASSIGN(PendingFile file, PendingFile::create(destination));
  CVK_TRY(file.copy_permissions_of(destination));
  FdSink sink(file.fd(), destination);
  CVK_TRY(write_manifest_json(manifest, sink, JsonLayout::pretty));
  return file;
}

Status publish_manifest(const ManifestInfo& manifest, const std::filesystem::path& target) {
  CVK_TRY_ASSIGN(PendingFile file, write_pending(manifest, write_destination(target)));
  return file.commit(Durability::synced);
}

} // namespace

// The file is read through a fixed buffer: a manifest of a large tree is tens of megabytes, and only its
// entries are kept.
Result<ManifestInfo> read_manifest(const std::filesystem::path& path, Reporter& reporter) {
  auto fd = open_file(path, O_RDONLY);
  if (!fd) return fail_wrapped("ERR: invalid manifest", fd.error());
  FdSource file(std::move(*fd), path);
  auto manifest = manifest_from_utf8_json(file);
  if (!manifest) return fail_wrapped("ERR: invalid manifest", about_manifest_text(manifest.error(), path));
  reporter.line("Read manifest at " + escaped_path(path));
  return manifest;
}

Status write_manifest(const ManifestInfo& manifest, const std::filesystem::path& path) {
  return publish_manifest(manifest, path);
}

Result<PendingFile> stage_manifest(const ManifestInfo& manifest, const std::filesystem::path& path) {
  return write_pending(manifest, write_destination(path));
}

Status generate_manifest(const std::filesystem::path& path, Reporter& reporter) {
  CVK_TRY(refuse_existing_file(path));
  CVK_TRY_ASSIGN(std::string ts, manifest_timestamp());
  ManifestInfo manifest;
  manifest.ts = std::move(ts);
  manifest.version = 1;
  manifest.name = "default";
  CVK_TRY(publish_manifest(manifest, path));
  reporter.line("Manifest generated at: " + escaped_path(path));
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

bool remove_local_file(const std::filesystem::path& path, Reporter& reporter) {
  if (::unlink(path.c_str()) == 0) return true;
  reporter.line("Error removing file " + escaped_path(path) + ": " + last_system_error().message());
  return false;
}

std::vector<std::filesystem::path> remove_local_files(const std::vector<std::filesystem::path>& paths,
                                                      Reporter& reporter) {
  std::vector<std::filesystem::path> removed;
  for (const std::filesystem::path& path : paths) {
    if (remove_local_file(path, reporter)) removed.push_back(path);
  }
  return removed;
}

} // namespace cvk::manifest
