#include "commands/init.hpp"

#include "backend/enrollment.hpp"
#include "commands/device_file.hpp"
#include "commands/fetch_current.hpp"
#include "commands/options.hpp"
#include "commands/output.hpp"
#include "signing/keys.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

#include <cerrno>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace cvk::commands {

namespace {

constexpr const char* k_unreachable =
    "can't reach corvane backend to generate device_enrollment_token - verify value of project access token "
    "(CORVANE_TOKEN) or internet connection";

// Device paths go into the file as JSON strings; one that is not UTF-8 text cannot be written.
Status check_device_path(const std::filesystem::path& path) {
  if (is_valid_utf8(path.native())) return {};
  return fail_wrapped("invalid path", Error("path contains invalid UTF-8 characters"));
}

// What would refuse a file that init writes (the configuration, the manifest), found before it is written: a
// directory in its place, or a directory for it that is missing or cannot be written in. Named as the write
// would name it.
Status check_destination(const std::filesystem::path& file) {
  const std::filesystem::path destination = write_destination(file);
  struct stat info {};
  if (::stat(destination.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return fail(system_error(EISDIR, file));
  std::filesystem::path dir = destination.parent_path();
  if (dir.empty()) dir = ".";
  if (::stat(dir.c_str(), &info) != 0) return fail(last_system_error(file));
  if (!S_ISDIR(info.st_mode)) return fail(system_error(ENOTDIR, file));
  if (::access(dir.c_str(), W_OK) != 0) return fail(last_system_error(file));
  return {};
}

} // namespace

Status init(const arguments::Cli& options, const arguments::InitCmds& cmds) {
  if (!options.token) return fail("no token defined");
  const backend::Session session = backend_session(options, {cmds.retries});
  CommandOutput out(cmds.json);

  // Everything here that would be refused is refused before the backend is asked for anything: a second init
  // in a directory that has its manifest costs no enrollment token.
  CVK_TRY(signing::check_key_source(signing_settings(options, session)));
  CVK_TRY(check_device_path(cmds.persist));
  if (cmds.identity) CVK_TRY(check_device_path(*cmds.identity));
  CVK_TRY(check_destination(cmds.config_path));
  if (!cmds.clean) CVK_TRY(refuse_existing_file(options.manifest_path));
  CVK_TRY(check_destination(options.manifest_path));

  auto enrollment_token = backend::request_enrollment_token(session);
  if (!enrollment_token) return fail_wrapped(k_unreachable, std::move(enrollment_token).error());
  out.lines().line("Device enrollment token: " + debug_quoted(*enrollment_token));

  CVK_TRY_ASSIGN(std::string public_key,
                 signing::make_signer(signing_settings(options, session), out.lines())->public_key());

  if (cmds.clean) {
    out.lines().line("Removing any stale manifest and configuration files");
    remove_stale_file(options.manifest_path);
    remove_stale_file(cmds.config_path);
  }

  CVK_TRY(ensure_manifest(ManifestSource{options.manifest_path, session}, out.lines()));

  std::optional<backend::RespEnrollment> enrollment;
  if (cmds.pre_enroll) {
    CVK_TRY_ASSIGN(enrollment, backend::register_device(session, cmds.device_name));
  }

  DeviceFileText file;
  file.add_string("name", cmds.device_name);
  file.add_string("persistent_directory", cmds.persist.native());
  file.add_string("device_enrollment_token", *enrollment_token);
  file.add_raw("public_keys", "[" + json_string(public_key) + "]");
  if (enrollment) file.add_enrollment(*enrollment);
  if (cmds.identity) file.add_string("identity_path", cmds.identity->native());

  // Replaced whole: a failed run never leaves a half-written configuration behind. With pre-enrolled
  // credentials it holds the device's private key, so only the owner may read it.
  CVK_TRY(write_file_atomic(cmds.config_path, file.text(), WriteMode::replace,
                            enrollment ? FileAccess::owner_only : FileAccess::shared));
  out.lines().line("Configuration generated at path " + escaped_path(cmds.config_path));
  return out.succeeded([&](JsonEmitter& json) {
    json.key("config");
    emit_path(json, cmds.config_path);
    json.key("manifest");
    emit_path(json, options.manifest_path);
    json.key("public_key");
    emit_text(json, public_key);
    json.key("enrollment_token");
    json.string(*enrollment_token);
    if (enrollment) {
      // The device's token and private key stay in the configuration file, which only its owner may read.
      json.key("device");
      json.begin_object();
      json.key("id");
      json.string(enrollment->id);
      json.key("name");
      emit_text(json, cmds.device_name);
      json.end_object();
    }
  });
}

} // namespace cvk::commands
