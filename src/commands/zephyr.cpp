#include "commands/zephyr.hpp"

#include "commands/fetch_current.hpp"
#include "commands/options.hpp"
#include "commands/prepare.hpp"
#include "commands/release.hpp"
#include "util/files.hpp"

namespace cvk::commands {

Status zephyr(const arguments::Cli& options, const arguments::ZephyrCmds& cmds) {
  const auto signer = signing::make_zephyr_signer(options.secret_key);
  const backend::Session session = backend_session(options, {cmds.retries});
  if (cmds.clean) {
    print_line("Removing any stale manifest files");
    remove_stale_file(options.manifest_path);
  }
  CVK_TRY(ensure_manifest(ManifestSource{options.manifest_path, session}));

  arguments::PrepareCmds prepare;
  prepare.target = cmds.target;
  prepare.file_base_path = std::filesystem::path();
  CVK_TRY(prepare_manifest(options.manifest_path, prepare, assets::Compression::off, *signer));

  return publish_release(ReleaseRun{.manifest_path = options.manifest_path,
                                    .session = session,
                                    .name = cmds.name,
                                    .generated = GeneratedPayloads::keep,
                                    .backup = !cmds.no_backup,
                                    .command = "zephyr"},
                         *signer);
}

} // namespace cvk::commands
