#include "signing/zephyr.hpp"

#include "signing/process.hpp"
#include "signing/sign.hpp"
#include "signing/verify.hpp"
#include "util/files.hpp"
#include "util/home.hpp"
#include "util/text.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cvk::signing {

namespace {

constexpr std::string_view k_message_file = "corvane_zephyr_payload";
constexpr std::string_view k_signature_file = "corvane_zephyr_sig";

std::string openssl_program() {
  const char* value = std::getenv("CORVANE_OPENSSL");
  if (value != nullptr && is_valid_utf8(value)) return value;
  return "openssl";
}

// POSIX single quotes; an embedded quote closes the quoting, is escaped and reopens it.
std::string shell_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// The key path as the printed commands quote it, to be pasted into a shell: between double quotes as usual, but
// between single quotes where a shell would expand or take apart something between double quotes (`$`, a
// backquote, `!`, `"`, a backslash), so that pasting the line runs what it shows. A path with a control or
// hidden character keeps the escaped form: such a path cannot be shown for pasting as it is.
std::string pasted_path(const std::filesystem::path& path) {
  const std::string text = lossy_path(path);
  if (escape_controls(text) != text || text.find_first_of("$`!\"\\") == std::string::npos) return debug_quoted(text);
  return shell_quoted(text);
}

// The command's standard output among the lines, its standard error on ours.
void echo_streams(const ProcessOutput& output, Reporter& reporter) {
  reporter.text(escape_controls(output.out, LineFeeds::kept));
  (void)write_all(STDERR_FILENO, escape_controls(output.err, LineFeeds::kept));
}

// Run one shell command line; a failure echoes the command's own streams.
Result<ProcessOutput> run_shell(const std::string& command_line, Reporter& reporter) {
  auto run = run_process({"sh", "-c", command_line}, ChildStderr::capture());
  if (!run) return fail_wrapped("ERR: failed signing", run.error());
  if (!run->success) {
    echo_streams(*run, reporter);
    return fail("ERR: failed signing");
  }
  return run;
}

// The tool check: the openssl program runs and answers "version".
Status check_openssl(const std::string& program) {
  auto check = run_process({program, "version"}, ChildStderr::capture());
  if (!check || !check->success) return fail("openssl (" + program + ") not correctly installed");
  return {};
}

// The key path, when an entry is there; otherwise the instructions to make one and "ERR: secret key does not
// exist".
Result<std::filesystem::path> existing_zephyr_key(const std::optional<std::filesystem::path>& secret_key,
                                                  Reporter& reporter) {
  CVK_TRY_ASSIGN(std::filesystem::path key_path, zephyr_key_path(secret_key));
  struct stat st;
  if (::stat(key_path.c_str(), &st) != 0) {
    // The key's directory is made now, so that the command below runs as it is pasted; should that fail,
    // openssl says why.
    (void)create_private_directories(key_path.parent_path());
    const std::string quoted = pasted_path(key_path);
    reporter.line("secret key does not exist, please generate one with the following command");
    reporter.line("$ openssl ecparam -name prime256v1 -genkey -noout -out " + quoted);
    reporter.line("you can then generate the public key and put it in your configuration file using the following "
                  "command");
    reporter.line("$ openssl ec -in " + quoted + " -pubout > /tmp/public.pem");
    reporter.line("$ openssl ec -pubin -in /tmp/public.pem -outform DER  2> /dev/null | xxd -i -s 27");
    return fail("ERR: secret key does not exist");
  }
  return key_path;
}

} // namespace

Result<std::string> sign_manifest_openssl(const manifest::ManifestInfo& manifest,
                                          const std::optional<std::filesystem::path>& secret_key, Reporter& reporter) {
  // The canonical text goes straight into the message file once the checks below have passed. Its errors
  // come first, as they would if it were built here.
  {
    CountingSink counter;
    CVK_TRY(write_canonical_manifest_text(manifest, counter));
  }
  const std::string program = openssl_program();
  CVK_TRY(check_openssl(program));
  CVK_TRY_ASSIGN(std::filesystem::path key_path, existing_zephyr_key(secret_key, reporter));

  // The message and the signature live in a directory of this run's own, removed afterwards whatever the
  // outcome: two runs at once each sign their own manifest, and nobody else can swap the files meanwhile.
  CVK_TRY_ASSIGN(TempDirectory work, TempDirectory::create("corvane_zephyr."));
  const std::filesystem::path message_file = work.path() / k_message_file;
  const std::filesystem::path signature_file = work.path() / k_signature_file;
  // An interrupt while openssl runs takes the directory away too (where an interrupt is handled).
  struct WorkFiles {
    const std::filesystem::path& message;
    const std::filesystem::path& signature;
    const std::filesystem::path& directory;
  } const work_files{message_file, signature_file, work.path()};
  UndoOnInterrupt on_interrupt(
      [](const void* context) {
        const auto* files = static_cast<const WorkFiles*>(context);
        ::unlink(files->message.c_str());
        ::unlink(files->signature.c_str());
        ::rmdir(files->directory.c_str());
      },
      &work_files);
  {
    CVK_TRY_ASSIGN(PendingFile message, PendingFile::create(message_file, FileAccess::owner_only));
    FdSink sink(message.fd(), message_file);
    CVK_TRY(write_canonical_manifest_text(manifest, sink));
    CVK_TRY(message.commit_exclusive());
  }

  const std::string quoted_program = shell_quoted(program);
  CVK_TRY(run_shell(quoted_program + " dgst -sha256 -sign " + shell_quoted(key_path.native()) + " -out " +
                        shell_quoted(signature_file.native()) + " " + shell_quoted(message_file.native()),
                    reporter));
  CVK_TRY_ASSIGN(ProcessOutput extracted,
                 run_shell(quoted_program + " asn1parse -in " + shell_quoted(signature_file.native()) +
                               " -inform DER | tail -2 | rev | cut -d':' -f1 | rev |  awk '{printf \"%64s\", $0}' | "
                               "tr ' ' 0 | tr '[:upper:]' '[:lower:]'",
                           reporter));
  if (!is_valid_utf8(extracted.out)) {
    return fail_wrapped("err string", Error("stream did not contain valid UTF-8"));
  }
  // The pipeline's status is that of its last stage, so a failed asn1parse or rev still ends with 0; a text
  // of any other form would be stored as a signature that no device can check.
  if (!is_ecdsa_signature_text(extracted.out)) {
    echo_streams(extracted, reporter);
    return fail_wrapped("ERR: failed signing", Error("the signature extracted from " + lossy_path(signature_file) +
                                                     " is not 128 lowercase hexadecimal digits"));
  }
  return std::move(extracted.out);
}

Result<std::string> ready_zephyr_key(const std::optional<std::filesystem::path>& secret_key, Reporter& reporter) {
  CVK_TRY(check_openssl(openssl_program()));
  CVK_TRY_ASSIGN(std::filesystem::path key_path, existing_zephyr_key(secret_key, reporter));
  return ecdsa_public_key_of(key_path);
}

Result<std::filesystem::path> zephyr_key_path(const std::optional<std::filesystem::path>& secret_key) {
  if (secret_key) return *secret_key;
  auto expanded = expand_home_prefix("~/.corvane/signing.key");
  if (!expanded) return fail("can't read default zephyr private key");
  return *expanded;
}

Result<std::string> zephyr_public_key(const std::optional<std::filesystem::path>& secret_key) {
  CVK_TRY_ASSIGN(std::filesystem::path key_path, zephyr_key_path(secret_key));
  return ecdsa_public_key_of(key_path);
}

} // namespace cvk::signing
