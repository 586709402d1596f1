/*
 * Runs a whole Zephyr release in one call: a manifest is ensured, the target prepared into it, and
 * the result published. These steps work on the same manifest path, one signer serves both
 * preparing and publishing, and the first of them to fail ends the command with its error.
 */
#include "commands/zephyr.hpp"

#include "commands/fetch_current.hpp"
#include "commands/options.hpp"
#include "commands/output.hpp"
#include "commands/prepare.hpp"
#include "commands/release.hpp"
#include "util/files.hpp"

namespace cvk::commands {

Status zephyr(const arguments::Cli& options, const arguments::ZephyrCmds& cmds) {
  CommandOutput out(cmds.json);
  const auto signer = signing::make_zephyr_signer(options.secret_key, out.lines());
  const backend::Session session = backend_session(options, {cmds.retries});
  if (cmds.clean) {
    out.lines().line("Removing any stale manifest files");
    // Must precede ensure_manifest: run later, it would delete the manifest that prepare_manifest
    // is about to use.
    remove_stale_file(options.manifest_path);
  }
  CVK_TRY(ensure_manifest(ManifestSource{options.manifest_path, session}, out.lines()));

  arguments::PrepareCmds prepare;
  prepare.target = cmds.target;
  prepare.file_base_path = std::filesystem::path();
  CVK_TRY(prepare_manifest(options.manifest_path, prepare, assets::Compression::off, *signer, out.lines()));

  const ReleaseRun run{.manifest_path = options.manifest_path,
                       .session = session,
                       .name = cmds.name,
                       .generated = GeneratedPayloads::keep,
                       .backup = !cmds.no_backup,
                       .command = "zephyr"};
  CVK_TRY_ASSIGN(const PublishedRelease published, publish_release(run, *signer, out.lines()));
  // Reached only once publishing has succeeded; after an earlier error, run_main writes the
  // failure document for --json.
  return out.succeeded([&](JsonEmitter& json) { published_release_members(json, run, published); });
}

} // namespace cvk::commands
