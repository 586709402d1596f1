#pragma once

#include "arguments/cli.hpp"
#include "signing/signer.hpp"
#include "util/error.hpp"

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
  std::optional<std::string> token;
  std::vector<std::string> tags;
  std::optional<std::string> name;
  GeneratedPayloads generated = GeneratedPayloads::remove;
};

// Publish the prepared manifest: new id, timestamp and name, a re-signed backup of the current release when
// the versions match, every payload uploaded, the version raised, signed with `signer`, the manifest uploaded
// and written, and the generated payloads removed as `run.generated` says.
Status publish_release(const ReleaseRun& run, const signing::Signer& signer);

// The `release` subcommand.
Status release(const arguments::Cli& options, const arguments::ReleaseCmds& cmds);

} // namespace cvk::commands
