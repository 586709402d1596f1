#include "commands/zephyr.hpp"

#include "commands/fetch_current.hpp"
#include "commands/options.hpp"
#include "commands/output.hpp"
#include "commands/prepare.hpp"
#include "commands/release.hpp"
#include "util/files.hpp"

#include <sys/stat.h>

namespace cvk::commands {

Status zephyr(const arguments::Cli& options, const arguments::ZephyrCmds& cmds) {
  CommandOutput out(cmds.json);
  const auto signer = signing::make_zephyr_signer(options.secret_key, out.lines());
  const backend::Session session = backend_session(options, {cmds.retries});
  // What can be checked here is checked before the manifest is deleted, fetched or generated: the key (with
  // the instructions to make one when it is missing) and the image. A retry then finds the directory as the
  // first run found it.
  CVK_TRY_ASSIGN(std::unique_ptr<signing::ReadySigner> ready, signer->ready(signing::PromptPolicy::ask));
  if (struct stat info{}; ::stat(cmds.target.c_str(), &info) != 0) return fail(last_system_error(cmds.target));
  if (cmds.clean) {
    out.lines().line("Removing any stale manifest files");
    remove_stale_file(options.manifest_path);
  }
  CVK_TRY(ensure_manifest(ManifestSource{options.manifest_path, session}, out.lines()));

  arguments::PrepareCmds prepare;
  prepare.target = cmds.target;
  prepare.file_base_path = std::filesystem::path();
  CVK_TRY_ASSIGN(PreparePlan plan, plan_prepare(options.manifest_path, prepare, out.lines()));
  CVK_TRY(finish_prepare(std::move(plan), options.manifest_path, prepare, assets::Compression::off, std::move(ready),
                         out.lines()));

  const ReleaseRun run{.manifest_path = options.manifest_path,
                       .session = session,
                       .name = cmds.name,
                       .generated = GeneratedPayloads::keep,
                       .backup = !cmds.no_backup,
                       .command = "zephyr"};
  CVK_TRY_ASSIGN(const PublishedRelease published, publish_release(run, *signer, out.lines()));
  return out.succeeded([&](JsonEmitter& json) { published_release_members(json, run, published); });
}

} // namespace cvk::commands
