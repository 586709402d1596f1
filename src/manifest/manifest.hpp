#pragma once

#include "manifest/entries.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/json_emitter.hpp"

#include <cstdint>
#include <filesystem>
#include <iterator>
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
  FileEntries files;
  std::optional<UpdateStatus> status;
  std::optional<std::filesystem::path> path;
  bool operator==(const ManifestInfo&) const = default;
};

// The payload entries of a manifest in manifest order: the rootfs entry when there is one, then the files.
class PayloadEntries {
public:
  using const_iterator = EntryIterator<PayloadEntries>;

  explicit PayloadEntries(const ManifestInfo& manifest) : m_manifest(&manifest) {}
  std::size_t size() const { return (m_manifest->rootfs ? 1 : 0) + m_manifest->files.size(); }
  const EntryView operator[](std::size_t index) const {
    if (m_manifest->rootfs) {
      if (index == 0) return m_manifest->rootfs->view();
      --index;
    }
    return m_manifest->files[index];
  }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

private:
  const ManifestInfo* m_manifest;
};

inline PayloadEntries payload_entries(const ManifestInfo& manifest) { return PayloadEntries(manifest); }

// Set the download location of the payload entry at `index` in the order of `payload_entries`.
void set_download_location(ManifestInfo& manifest, std::size_t index, std::string_view location);

// Values written in place of the manifest's own when it is written as JSON (the canonical text leaves out what
// may change after signing).
struct JsonReplacements {
  std::optional<std::string_view> signature;         // in place of `signature`
  std::optional<std::string_view> download_location; // in place of every entry's `download_location`
  bool without_status = false;                       // `status` written as null
  bool without_path = false;                         // `path` written as null
};

// Write the manifest as JSON in `layout` into `sink`, with `replacements`; fails with "path contains invalid
// UTF-8 characters" for a path field that is not valid UTF-8 (what was written by then is to be discarded),
// or with the sink's error.
Status write_manifest_json(const ManifestInfo& manifest, ByteSink& sink, JsonLayout layout,
                           const JsonReplacements& replacements = {});

// The pretty (indented) JSON form; fails with "path contains invalid UTF-8 characters" for a path field
// that is not valid UTF-8.
Result<std::string> manifest_to_pretty_json(const ManifestInfo& manifest);

// The compact JSON form (no white space); fails like the pretty form.
Result<std::string> manifest_to_compact_json(const ManifestInfo& manifest);

// Read a manifest; fails with the reader's message and its " at line L column C" position.
Result<ManifestInfo> manifest_from_json(std::string_view text);

// Read a manifest from `source` as it arrives, through a fixed buffer; fails like the reader of a text, or with
// the source's error when it cannot be read to its end.
Result<ManifestInfo> manifest_from_json(ByteSource& source);

// Read a manifest from `source` as the one above does, then read the source to its end so that all of it is
// checked: fails with the source's error when it cannot be read to its end, else with "stream did not contain
// valid UTF-8" when any of it is not well-formed UTF-8, else with the reader's message.
Result<ManifestInfo> manifest_from_utf8_json(ByteSource& source);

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
