#pragma once

#include "arguments/cli.hpp"
#include "assets/payload.hpp"
#include "manifest/manifest.hpp"
#include "signing/signer.hpp"
#include "util/error.hpp"

#include <filesystem>

namespace cvk::commands {

// Fill the manifest at `manifest_path` with the assets of `cmds.target` (payloads made with `compression`),
// set its scripts, sign it with `signer` and write it back, telling `reporter` what it does; the manifest written.
Result<manifest::ManifestInfo> prepare_manifest(const std::filesystem::path& manifest_path,
                                                const arguments::PrepareCmds& cmds, assets::Compression compression,
                                                const signing::Signer& signer, Reporter& reporter);

// The `prepare` subcommand.
Status prepare(const arguments::Cli& options, const arguments::PrepareCmds& cmds);

} // namespace cvk::commands
