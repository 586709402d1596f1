#pragma once

#include "certificates.hpp"
#include "crypto.hpp"
#include "private_files.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvk::devserver {

// A payload being received: a temporary file below the data directory, removed unless committed.
class IncomingFile {
public:
  IncomingFile(Fd fd, std::filesystem::path path) : m_fd(std::move(fd)), m_path(std::move(path)) {}
  IncomingFile(IncomingFile&&) = default;
  IncomingFile& operator=(IncomingFile&&) = delete;
  IncomingFile(const IncomingFile&) = delete;
  IncomingFile& operator=(const IncomingFile&) = delete;
  ~IncomingFile();

  // Append bytes; the system error on failure.
  Status write(std::string_view data);

private:
  friend class Store;
  Fd m_fd;
  std::filesystem::path m_path;
  bool m_committed = false;
};

// What the registration of a device hands back.
struct DeviceRegistration {
  std::string id;
  std::string device_token;
  std::string certificate_pem;
  std::string private_key_pem;
};

// One tag set as the data directory keeps it: the digest that names its folder, its tags and how many
// releases it has had.
struct TagSetRecord {
  std::string key;
  std::vector<std::string> tags;
  std::size_t releases = 0;
};

// One release of a tag set as it was received.
struct ReleaseRecord {
  std::size_t sequence = 0;
  std::string manifest;              // the release manifest, byte for byte
  std::optional<std::string> backup; // the backup manifest that came with it
  std::string received;              // when the server stored it (UTC, ISO 8601)
};

// A registered device.
struct DeviceRecord {
  std::string id;
  std::string label;
  std::string created; // UTC, ISO 8601
};

// The server's state on disk below one data directory: payload files, releases with their history per tag
// set, the signing key, the development CA, enrollment tokens and registered devices. Every operation is
// safe to call from several threads; what it writes is published atomically, so a restart finds either the
// old or the new state.
class Store {
public:
  // Open (creating as needed, each directory made recorded in `made`) the store in `data_dir`, at its real
  // path, lock it for this process and remove what interrupted uploads, releases and writes left behind; an
  // error when it cannot be created or trusted, another server holds it or a leftover cannot be removed.
  static Result<std::unique_ptr<Store>> open(const std::filesystem::path& data_dir, MadeDirectories& made);

  // Start receiving a payload.
  Result<IncomingFile> begin_upload();
  // Publish a fully received payload under `name` (a checked file name); returns its new id.
  Result<std::string> commit_upload(IncomingFile& file, std::string_view name);
  // The stored payload with this id and name, if there is one.
  std::optional<std::filesystem::path> payload_path(std::string_view id, std::string_view name) const;

  // Record a release for a tag set (sorted, without duplicates), with its optional backup manifest.
  Status add_release(const std::vector<std::string>& tags, std::string_view release_manifest,
                     const std::optional<std::string>& backup_manifest);
  // The most recent release manifest for the tag set, or none before the first release.
  Result<std::optional<std::string>> latest_manifest(const std::vector<std::string>& tags);
  // How many releases the tag set has had.
  Result<std::size_t> release_count(const std::vector<std::string>& tags);

  // Every tag set with at least one release, in the order of their digests.
  Result<std::vector<TagSetRecord>> tag_sets();
  // The tag set whose folder is named `key`, if there is one.
  Result<std::optional<TagSetRecord>> tag_set(std::string_view key);
  // Release `sequence` (counted from 1) of the tag set named `key`, if there is one.
  Result<std::optional<ReleaseRecord>> release(std::string_view key, std::size_t sequence);
  // The size of the stored payload with this id and name, if there is one.
  std::optional<std::uint64_t> payload_size(std::string_view id, std::string_view name) const;

  // Every registered device, the oldest first.
  Result<std::vector<DeviceRecord>> devices();
  // How many enrollment tokens have been issued.
  Result<std::size_t> enrollment_token_count();

  // Whether `signature` (r and s as 128 hexadecimal digits) over `message` verifies with the signing key;
  // none when there is no signing key yet.
  Result<std::optional<bool>> verify(std::string_view message, std::string_view signature);

  // The signing public key body (Base64 of the DER SubjectPublicKeyInfo), or none before one was made.
  Result<std::optional<std::string>> signing_public_key();
  // Create the signing key pair unless one exists; true when it was created now.
  Result<bool> ensure_signing_key();
  // Sign with the signing key: r and s as 128 lowercase hexadecimal digits; none when no key exists.
  Result<std::optional<std::string>> sign(std::string_view message);

  // Make and record a new device enrollment token.
  Result<std::string> create_enrollment_token(std::string_view name);
  // Register a device under `label` with a fresh key and a certificate from the development CA.
  Result<DeviceRegistration> register_device(std::string_view label);

  // The data directory's real path.
  const std::filesystem::path& root() const { return m_root; }

  explicit Store(std::filesystem::path root) : m_root(std::move(root)) {}

private:
  Result<const EVP_PKEY*> load_signing_key_locked();
  Status load_ca_locked();
  std::filesystem::path release_dir(const std::vector<std::string>& tags) const;
  Status remove_leftovers();

  std::filesystem::path m_root;
  Fd m_lock; // the data directory, locked for this server
  std::mutex m_mutex;
  Pkey m_signing_key;
  std::optional<CertifiedKey> m_ca;
};

} // namespace cvk::devserver
