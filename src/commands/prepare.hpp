#pragma once

#include "arguments/cli.hpp"
#include "assets/payload.hpp"
#include "assets/walk.hpp"
#include "manifest/manifest.hpp"
#include "signing/signer.hpp"
#include "util/error.hpp"

#include <filesystem>
#include <memory>
#include <optional>

namespace cvk::commands {

// A prepare checked as far as it can be before anything is written: the manifest read, the target's kind
// decided and its files listed.
struct PreparePlan {
  manifest::ManifestInfo manifest;
  bool rootfs_mode = false;             // the target is one regular file (symbolic links followed)
  std::optional<assets::WalkList> walk; // the files of a tree target
};

// Read the manifest at `manifest_path` and list the files of `cmds.target`, telling `reporter`; nothing is
// written. The manifest's or the walk's error on failure.
Result<PreparePlan> plan_prepare(const std::filesystem::path& manifest_path, const arguments::PrepareCmds& cmds,
                                 Reporter& reporter);

// Fill the planned manifest with the assets of `cmds.target` (payloads made with `compression`), set its
// scripts, sign it with `signer` and write it back to `manifest_path`, telling `reporter` what it does; the
// manifest written. The signer (and the key it holds) is dropped once the manifest is signed. The payloads are
// put in place only once the manifest is signed and written to its temporary file: a run that fails leaves the
// tree and the manifest as they were.
Result<manifest::ManifestInfo> finish_prepare(PreparePlan plan, const std::filesystem::path& manifest_path,
                                              const arguments::PrepareCmds& cmds, assets::Compression compression,
                                              std::unique_ptr<signing::ReadySigner> signer, Reporter& reporter);

// `plan_prepare`, then `signer` made ready (its key read, its password asked) before the first payload is
// made, then `finish_prepare`.
Result<manifest::ManifestInfo> prepare_manifest(const std::filesystem::path& manifest_path,
                                                const arguments::PrepareCmds& cmds, assets::Compression compression,
                                                const signing::Signer& signer, Reporter& reporter);

// The `prepare` subcommand.
Status prepare(const arguments::Cli& options, const arguments::PrepareCmds& cmds);

} // namespace cvk::commands
