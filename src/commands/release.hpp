#pragma once

#include "arguments/cli.hpp"
#include "backend/session.hpp"
#include "manifest/changes.hpp"
#include "manifest/manifest.hpp"
#include "signing/signer.hpp"
#include "util/error.hpp"
#include "util/json_emitter.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace cvk::commands {

enum class GeneratedPayloads {
  remove, // compressed payloads and archives are deleted once the release is published
  keep,   // nothing is deleted (Zephyr releases)
};

// What one release publishes, read from the options by the command that runs it.
struct ReleaseRun {
  std::filesystem::path manifest_path;
  backend::Session session; // the backend, with the token and tags of the run
  std::optional<std::string> name;
  GeneratedPayloads generated = GeneratedPayloads::remove;
  bool backup = true;              // keep the current release as a re-signed backup (false: `--no-backup`)
  std::string command = "release"; // the subcommand, as messages name it
  bool incremental = false; // a payload the current release holds (the same hash) takes over its URL, not uploaded
};

// One payload that a release uploads, as checked before anything is sent: the entry's download location is its
// path, and the entry's hash its SHA-256.
struct PlannedPayload {
  std::uint64_t size = 0;
  bool generated = false;   // written by prepare (a compressed payload or the archive): deleted after the release
  std::uint64_t device = 0; // the file itself (not what a link names), so that only this file is deleted
  std::uint64_t inode = 0;
};

// What a release will do, found out without changing anything anywhere: the local manifest with its new id,
// timestamp and name, the current release when one exists (with the same version), whether it is kept as a
// backup, every payload in the order of the manifest's payload entries, each checked against its recorded
// hash, what changes against the current release, and which payloads it already holds.
struct ReleasePlan {
  manifest::ManifestInfo local;
  std::optional<manifest::ManifestInfo> current;
  bool backup = false; // `current` is signed again and uploaded as a backup
  std::vector<PlannedPayload> payloads;
  manifest::ManifestChanges changes; // of `local` against `current`
  // With `ReleaseRun::incremental`, one per payload: the index of the payload entry of `current` with the same
  // hash, whose URL it takes instead of being uploaded (none: it is uploaded). Empty without it.
  std::vector<std::optional<std::uint32_t>> reuse;
};

// Check everything a release needs before its first upload: the token, the manifest, the released version
// (only a 404 means there is none, and a released manifest must name only http(s) URLs), and that each
// payload is a regular file whose SHA-256 is the recorded hash.
Result<ReleasePlan> plan_release(const ReleaseRun& run, Reporter& reporter);

// The backup a release uploaded beside its manifest: the current release signed again with a raised version.
struct PublishedBackup {
  std::filesystem::path path; // the backup manifest's file in the temporary-files directory
  std::uint32_t version = 0;
};

// What a release published: the manifest as uploaded and written (its new id, name, timestamp, version and
// download URLs), the backup, every payload in manifest order (uploaded, or its URL taken over from the current
// release), the change against the current release, and the generated payloads deleted.
struct PublishedRelease {
  manifest::ManifestInfo manifest;
  std::optional<PublishedBackup> backup;
  std::vector<PlannedPayload> payloads;
  // The local file of each payload (uploaded or reused), in the same order, as the system names it (a plain
  // text: a tree of 100,000 files keeps one short string each).
  std::vector<std::string> sources;
  std::vector<std::size_t> removed; // the indices in `sources` of the generated payloads deleted
  std::vector<bool> reused;         // one per payload: its URL is the current release's (empty: none is)
  // The backend's release before this one, as fetched (its version and signature those of the backup when one
  // was made), and its version then.
  std::optional<manifest::ManifestInfo> current;
  std::uint32_t current_version = 0;
  manifest::ManifestChanges changes; // of `manifest` against `current`
};

// Publish the prepared manifest: the plan, `signer` made ready (its password asked once), the current release's
// signature checked with the signer's public key when it is kept as a backup, then the backup re-signed,
// every payload uploaded (with `run.incremental`, those the current release holds take over its URLs instead),
// the version raised, the manifest signed, uploaded and written, and the generated payloads removed as
// `run.generated` says; what it published.
Result<PublishedRelease> publish_release(const ReleaseRun& run, const signing::Signer& signer, Reporter& reporter);

// Plan the release, check `signer` as far as it can be without asking for a password (and with its key, the
// backup's signature), and print what it would do (the backup, the change against the current release, each
// payload with its size and hash, uploaded or reused, the version change, what would be removed afterwards),
// changing nothing anywhere; the plan, or the error the release would stop with.
Result<ReleasePlan> print_release_plan(const ReleaseRun& run, const signing::Signer& signer, Reporter& reporter);

// The members of the JSON document of a published release (`release` and `zephyr`).
void published_release_members(JsonEmitter& json, const ReleaseRun& run, const PublishedRelease& published);

// The `release` subcommand; with `--dry-run`, only its plan.
Status release(const arguments::Cli& options, const arguments::ReleaseCmds& cmds);

} // namespace cvk::commands
