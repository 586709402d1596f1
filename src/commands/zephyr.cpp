#include "commands/zephyr.hpp"

#include "commands/fetch_current.hpp"
#include "commands/options.hpp"
#include "commands/output.hpp"
#include "commands/prepare.hpp"
#include "commands/release.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

#include <atomic>
#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

namespace cvk::commands {

namespace {

// The manifest file that a run made (fetched or generated, then prepared), removed again when the run fails or
// is interrupted: a retry would otherwise find it and be refused. Only the very file the run wrote last goes;
// one that the release replaced, or that anything else put there since, stays.
class MadeManifest {
public:
  MadeManifest(const std::filesystem::path& manifest_path, Reporter& reporter)
      : m_shown(manifest_path), m_path(write_destination(manifest_path)), m_reporter(reporter),
        m_on_interrupt(remove_if_still_written, this) {}
  MadeManifest(const MadeManifest&) = delete;
  MadeManifest& operator=(const MadeManifest&) = delete;
  ~MadeManifest() {
    if (!m_written.exchange(false) || !still_written()) return;
    if (::unlink(m_path.c_str()) == 0) {
      m_reporter.line("Removed the manifest this run made: " + escaped_path(m_shown));
    }
  }

  // The run has just written the file. The handler of an interrupt reads what is noted here, so the note is
  // taken back while it changes.
  void written() {
    m_written.store(false);
    m_written.store(::lstat(m_path.c_str(), &m_info) == 0 && S_ISREG(m_info.st_mode));
  }
  // The run succeeded: the file is its result.
  void keep() { m_written.store(false); }

private:
  // On an interrupt (the handler of CleanupOnInterrupt): the same removal, without a word.
  static void remove_if_still_written(const void* self) {
    const auto* made = static_cast<const MadeManifest*>(self);
    if (made->m_written.load() && made->still_written()) ::unlink(made->m_path.c_str());
  }

  bool still_written() const {
    struct stat now {};
    return ::lstat(m_path.c_str(), &now) == 0 && S_ISREG(now.st_mode) && now.st_dev == m_info.st_dev &&
           now.st_ino == m_info.st_ino && now.st_size == m_info.st_size &&
           now.st_mtim.tv_sec == m_info.st_mtim.tv_sec && now.st_mtim.tv_nsec == m_info.st_mtim.tv_nsec;
  }

  std::filesystem::path m_shown;
  std::filesystem::path m_path;
  Reporter& m_reporter;
  std::atomic<bool> m_written{false};
  struct stat m_info {};
  UndoOnInterrupt m_on_interrupt; // last, so that it goes first, before what its handler reads
};

} // namespace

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
  CleanupOnInterrupt cleanup;
  MadeManifest made(options.manifest_path, out.lines());
  CVK_TRY(ensure_manifest(ManifestSource{options.manifest_path, session}, out.lines()));
  made.written();

  arguments::PrepareCmds prepare;
  prepare.target = cmds.target;
  prepare.file_base_path = std::filesystem::path();
  CVK_TRY_ASSIGN(PreparePlan plan, plan_prepare(options.manifest_path, prepare, out.lines()));
  CVK_TRY(finish_prepare(std::move(plan), options.manifest_path, prepare, assets::Compression::off, std::move(ready),
                         out.lines()));
  made.written();

  const ReleaseRun run{.manifest_path = options.manifest_path,
                       .session = session,
                       .name = cmds.name,
                       .generated = GeneratedPayloads::keep,
                       .backup = !cmds.no_backup,
                       .command = "zephyr"};
  CVK_TRY_ASSIGN(const PublishedRelease published, publish_release(run, *signer, out.lines()));
  made.keep();
  return out.succeeded([&](JsonEmitter& json) { published_release_members(json, run, published); });
}

} // namespace cvk::commands
