#pragma once

#include "arguments/cli.hpp"
#include "backend/session.hpp"
#include "manifest/manifest.hpp"
#include "signing/signer.hpp"
#include "util/error.hpp"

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
};

// One payload that a release uploads, as checked before anything is sent.
struct PlannedPayload {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::string hash;
  bool generated = false; // written by prepare (a compressed payload or the archive): deleted after the release
};

// What a release will do, found out without changing anything anywhere: the local manifest with its new id,
// timestamp and name, the current release when one exists with the same version (to be kept as a backup),
// and every payload in manifest order, each checked against its recorded hash.
struct ReleasePlan {
  manifest::ManifestInfo local;
  std::optional<manifest::ManifestInfo> current;
  std::vector<PlannedPayload> payloads;
};

// Check everything a release needs before its first upload: the token, the manifest, the released version
// (only a 404 means there is none), and that each payload is a regular file whose SHA-256 is the recorded hash.
Result<ReleasePlan> plan_release(const ReleaseRun& run);

// Publish the prepared manifest: new id, timestamp and name, a re-signed backup of the current release when
// the versions match, every payload uploaded, the version raised, signed with `signer`, the manifest uploaded
// and written, and the generated payloads removed as `run.generated` says.
Status publish_release(const ReleaseRun& run, const signing::Signer& signer);

// Plan the release and print what it would do (the backup, each payload with its size and hash, the version
// change, what would be removed afterwards), changing nothing anywhere; the error the release would stop with.
Status print_release_plan(const ReleaseRun& run);

// The `release` subcommand; with `--dry-run`, only its plan.
Status release(const arguments::Cli& options, const arguments::ReleaseCmds& cmds);

} // namespace cvk::commands
