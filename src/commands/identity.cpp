#include "commands/identity.hpp"

#include "backend/enrollment.hpp"
#include "commands/device_file.hpp"
#include "commands/options.hpp"
#include "commands/output.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

#include <cerrno>
#include <optional>

namespace cvk::commands {

namespace {

// Create the identity file, never replacing anything: an entry that appears at `path` after the check
// (or a symbolic link, dangling or not) gets the same refusal as one found by the check.
Status write_new_identity_file(const std::filesystem::path& path, const std::string& text, FileAccess access) {
  Status written = write_file_atomic(path, text, WriteMode::exclusive, access);
  if (written || written.error().system_code() != EEXIST) return written;
  CVK_TRY(refuse_existing_file(path));
  return fail("File " + lossy_path(path) + " already exists -- refusing to overwrite it");
}

} // namespace

Status identity(const arguments::Cli& options, const arguments::IdentityCmds& cmds) {
  if (!options.token) return fail("no token defined");
  CommandOutput out(cmds.json);

  if (cmds.clean) {
    out.lines().line("Removing any stale identity files");
    remove_stale_file(cmds.path);
  }

  std::optional<backend::RespEnrollment> enrollment;
  if (cmds.pre_enroll) {
    CVK_TRY_ASSIGN(enrollment, backend::register_device(backend_session(options), cmds.device_name));
  }

  // After the enrollment on purpose: a device enrolled above stays enrolled.
  CVK_TRY(refuse_existing_file(cmds.path));

  DeviceFileText file;
  file.add_string("name", cmds.device_name);
  if (enrollment) file.add_enrollment(*enrollment);

  // Pre-enrolled credentials include the device's private key: only the owner may read the file then.
  CVK_TRY(write_new_identity_file(cmds.path, file.text(), enrollment ? FileAccess::owner_only : FileAccess::shared));
  out.lines().line("Identity file generated at path " + escaped_path(cmds.path));
  return out.succeeded([&](JsonEmitter& json) {
    json.key("identity");
    emit_path(json, cmds.path);
  });
}

} // namespace cvk::commands
