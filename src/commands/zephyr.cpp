#include "commands/zephyr.hpp"

#include "commands/fetch_current.hpp"
#include "commands/prepare.hpp"
#include "commands/release.hpp"
#include "util/files.hpp"

namespace cvk::commands {

Status zephyr(const arguments::Cli& options, const arguments::ZephyrCmds& cmds) {
  const auto signer = signing::make_zephyr_signer(options.secret_key);
  if (cmds.clean) {
    print_line("Removing any stale manifest files");
    remove_stale_file(options.manifest_path);
  }
  CVK_TRY(ensure_manifest(ManifestSource{options.manifest_path, options.token, options.tags}));

  arguments::PrepareCmds prepare;
  prepare.target = cmds.target;
  prepare.file_base_path = std::filesystem::path();
  CVK_TRY(prepare_manifest(options.manifest_path, prepare, assets::Compression::off, *signer));

  return publish_release(ReleaseRun{options.manifest_path, options.token, options.tags, cmds.name,
                                    GeneratedPayloads::keep, !cmds.no_backup, "zephyr"},
                         *signer);
}

} // namespace cvk::commands
