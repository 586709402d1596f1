#pragma once

#include "util/error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvk::manifest {

enum class UpdateStatus {
  None,
  PendingReboot,
  PendingRestart,
  Started,
  FailUnknown,
  FailDownload,
  FailInstall,
  FailReboot,
  Pass,
  FailPreInstall,
  FailPostInstall,
  FailStage,
  BlockedDowngrade,
  BlockedInvalid,
  Inhibited,
};

struct RootfsEntry {
  std::string name;
  std::string download_location;
  std::string hash;
  std::optional<std::string> pre_install;
  std::optional<std::string> post_install;
  bool operator==(const RootfsEntry&) const = default;
};

struct FileEntry {
  std::string name;
  std::filesystem::path install_location;
  std::string download_location;
  std::string hash;
  std::optional<std::string> pre_install;
  std::optional<std::string> post_install;
  std::optional<std::string> file_type;
  bool operator==(const FileEntry&) const = default;
};

struct ManifestInfo {
  std::optional<std::string> comment;
  std::string id;
  std::string ts;
  std::uint32_t version = 1;
  std::string name;
  std::string signature;
  std::optional<std::string> pre_install;
  std::optional<std::string> post_install;
  std::optional<std::string> post_reboot;
  std::optional<RootfsEntry> rootfs;
  std::vector<FileEntry> files;
  std::optional<UpdateStatus> status;
  std::optional<std::filesystem::path> path;
  bool operator==(const ManifestInfo&) const = default;
};

// The pretty (indented) JSON form; fails with "path contains invalid UTF-8 characters" for a path field
// that is not valid UTF-8.
Result<std::string> manifest_to_pretty_json(const ManifestInfo& manifest);

// The compact JSON form (no white space); fails like the pretty form.
Result<std::string> manifest_to_compact_json(const ManifestInfo& manifest);

// Read a manifest; fails with the reader's message and its " at line L column C" position.
Result<ManifestInfo> manifest_from_json(std::string_view text);

// Read a JSON object whose members `fields` are all required strings (a reply record of the backend),
// returning their values in the order of `fields`. Other members are skipped; a missing, repeated or
// non-string member, a non-object or trailing characters fail with the reader's message and position.
// `record_name` names the record in type errors ("struct RespEnrollment").
Result<std::vector<std::string>> read_string_record(std::string_view text, std::string_view record_name,
                                                    const std::vector<std::string_view>& fields);

// The `public_keys` member of a device configuration file (config.json): a list of strings. Other members
// are skipped; a missing or malformed member fails with the reader's message and position.
Result<std::vector<std::string>> read_config_public_keys(std::string_view text);

} // namespace cvk::manifest
