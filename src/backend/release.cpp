/*
 * Publishes the local manifest as a release: the payloads it names are uploaded, their paths give
 * way to the returned URLs, and the manifest is then raised, signed, written and posted. The
 * release function sets the order, while upload_payload and upload_manifests do the transfers with
 * the token from the command line. A manifest already at the backend is checked against the local
 * version first and prepared as a backup with a still higher version. A failing upload, signing or
 * writing step returns at once, and nothing uploaded before it is undone.
 */
#include "backend/release.hpp"

#include "backend/client.hpp"
#include "backend/endpoints.hpp"
#include "backend/retrieval.hpp"
#include "manifest/file.hpp"
#include "manifest/manifest.hpp"
#include "signing/sign.hpp"
#include "signing/zephyr.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <random>
#include <sys/random.h>
#include <sys/stat.h>

namespace cvk::backend {

namespace {

// One uploaded payload and whether prepare generated it (and so may delete it after the release).
struct UploadedFile {
  // The local path, kept here because upload_payload overwrites the manifest's own entry with the
  // URL.
  std::filesystem::path path;
  bool generated = false;
};

// Signs the manifest as it stands at the call, so every change to it has to come before.
Result<std::string> sign(const manifest::ManifestInfo& manifest) {
  if (arguments::running_zephyr()) return signing::sign_manifest_openssl(manifest);
  return signing::sign_manifest(manifest);
}

// An empty TMPDIR counts as unset; an empty path would put the backup into the working directory.
std::filesystem::path temp_directory() {
  const char* dir = std::getenv("TMPDIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return "/tmp";
}

// Subtracting from the maximum keeps the check itself from wrapping. With `by` 2, version
// 4294967293 becomes 4294967295, while 4294967294 is refused and left unchanged.
Status raise_version(manifest::ManifestInfo& manifest, std::uint32_t by) {
  // Wrapping around would publish a release that every device takes for an old one.
  if (manifest.version > std::numeric_limits<std::uint32_t>::max() - by) {
    return fail("manifest version " + std::to_string(manifest.version) + " cannot be raised any further");
  }
  manifest.version += by;
  return {};
}

bool is_compressed_payload(const std::filesystem::path& path) { return path.extension() == ".corvanezstd"; }

// Upload the payload named by `download_location` and replace it with the returned URL.
Status upload_payload(std::string_view token, std::string& download_location, bool generated,
                      std::vector<UploadedFile>& uploaded) {
  std::filesystem::path path = download_location;
  struct stat info {};
  // A URL left by an earlier release names no local file, so releasing twice without preparing
  // again stops here.
  if (::stat(path.c_str(), &info) != 0) return fail("inconsistency - release was not `prepared` beforehand");
  CVK_TRY_ASSIGN(std::string url, upload_asset(token, path));
  // Recorded only once the upload has succeeded, so the later clean-up sees no file that failed to
  // go out.
  uploaded.push_back(UploadedFile{path, generated || is_compressed_payload(path)});
  download_location = std::move(url);
  return {};
}

// The loop is needed because getrandom may return fewer bytes than asked for, or be interrupted by
// a signal (EINTR), which is simply tried again.
void fill_random(unsigned char* data, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    ssize_t n = ::getrandom(data + filled, size - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      std::random_device device; // getrandom(2) unavailable: the library's own source
      while (filled < size) data[filled++] = static_cast<unsigned char>(device());
    }
  }
}

} // namespace

std::string new_ulid() {
  std::array<unsigned char, 16> bytes{};
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // A clock set before 1970 gives 0 instead of a huge unsigned number.
  std::uint64_t millis = now.tv_sec < 0 ? 0
                                        : static_cast<std::uint64_t>(now.tv_sec) * 1000 +
                                              static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
  // The highest byte goes first, so ULIDs of different milliseconds sort by age as plain text.
  for (int i = 0; i < 6; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<unsigned char>(millis >> (8 * (5 - i)));
  fill_random(bytes.data() + 6, 10);

  // 26 characters of 5 bits cover 130 bits: the 128-bit value with two leading zero bits.
  static constexpr char k_alphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  // Bit 0 is the top bit of the first byte; the indices -2 and -1 are the two leading zero bits.
  auto bit = [&](int index) -> unsigned {
    if (index < 0) return 0;
    return (bytes[static_cast<std::size_t>(index / 8)] >> (7 - index % 8)) & 1U;
  };
  std::string out;
  for (int c = 0; c < 26; ++c) {
    unsigned value = 0;
    // Character 0 covers bits -2 to 2 and so is at most '7', character 1 covers bits 3 to 7, and
    // character 25 ends exactly at bit 127.
    for (int b = 0; b < 5; ++b) value = (value << 1) | bit(c * 5 + b - 2);
    out += k_alphabet[value];
  }
  return out;
}

Result<std::string> upload_asset(std::string_view token, const std::filesystem::path& file) {
  CVK_TRY_ASSIGN(std::string reply, post_multipart(token, k_path_ota_files, arguments::cli().tags, {MultipartField{"file", file}}));
  CVK_TRY_ASSIGN(std::vector<std::string> fields, manifest::read_string_record(reply, "struct RetPayloadBinPush", {"url"}));
  return std::move(fields.at(0));
}

// The manifest is sent from its file, not from memory, so the signed version must be on disk
// before this call.
Status upload_manifests(std::string_view token, const std::optional<std::filesystem::path>& backup) {
  std::vector<MultipartField> files{MultipartField{"release_manifest", arguments::cli().manifest_path}};
  if (backup) files.push_back(MultipartField{"backup_manifest", *backup});
  CVK_TRY(post_multipart(token, k_path_releases, arguments::cli().tags, files));
  return {};
}

Status release(const arguments::ReleaseCmds& cmds) {
  const auto& options = arguments::cli();
  if (!options.token) return fail("no token defined");
  const std::string& token = *options.token;

  CVK_TRY_ASSIGN(manifest::ManifestInfo local, manifest::read_manifest());
  local.id = new_ulid();
  CVK_TRY_ASSIGN(local.ts, manifest::manifest_timestamp());
  local.name = cmds.name ? *cmds.name : local.id;

  // Without a current release (or without access to it) there is simply nothing to back up.
  auto current = fetch_latest_manifest(token);
  std::optional<std::filesystem::path> backup_path;
  if (current) {
    // Equal versions show that the local manifest builds on the current release; otherwise this
    // release would replace one it knows nothing of.
    if (current->version != local.version) {
      return fail("error: remote manifest version '" + std::to_string(current->version) +
                  "' is different than local '" + std::to_string(local.version) +
                  "'\n        to override the currently uploaded manifest, remove your local 'manifest.json' "
                  "file,\n        and fetch the latest available manifest with 'fetch-manifest' - you can then "
                  "carry on with 'prepare' and 'release'");
    }
    manifest::ManifestInfo& backup = *current;
    // With both manifests at version 7, the release goes out as 8 and the backup as 9, so devices
    // would take the backup for newer than the release it replaces.
    CVK_TRY(raise_version(backup, 2));
    CVK_TRY_ASSIGN(backup.signature, sign(backup));
    CVK_TRY_ASSIGN(std::string backup_ts, manifest::manifest_timestamp());
    std::filesystem::path path = temp_directory() / ("current-manifest-" + backup_ts + ".json");
    print_line("Prepared backup release");
    CVK_TRY(manifest::write_manifest(backup, path));
    backup_path = std::move(path);
  }

  std::vector<UploadedFile> uploaded;
  if (local.rootfs) {
    CVK_TRY(upload_payload(token, local.rootfs->download_location, false, uploaded));
    print_line("Uploaded rootfs");
  }
  for (auto& entry : local.files) {
    // An archive entry counts as generated whatever its extension; for other entries and the
    // rootfs the extension decides.
    CVK_TRY(upload_payload(token, entry.download_location, entry.file_type == "archive", uploaded));
    print_line("Uploaded asset " + entry.name);
  }

  // Done after the uploads, so the signature is made over the final URLs and version, and a failed
  // upload leaves the manifest file as it was.
  CVK_TRY(raise_version(local, 1));
  CVK_TRY_ASSIGN(local.signature, sign(local));
  CVK_TRY(manifest::write_manifest(local));
  CVK_TRY(upload_manifests(token, backup_path));
  if (backup_path) print_line("Backup manifest uploaded successfully");
  print_line("Manifest uploaded successfully");

  if (!arguments::running_zephyr()) {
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

} // namespace cvk::backend
