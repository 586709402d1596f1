#include "signing/zephyr.hpp"

#include "arguments/cli.hpp"
#include "arguments/parse.hpp"
#include "signing/process.hpp"
#include "signing/sign.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cvk::signing {

namespace {

constexpr std::string_view k_message_file = "/tmp/corvane_zephyr_payload";
constexpr std::string_view k_signature_file = "/tmp/corvane_zephyr_sig";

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

Error refusal(std::string_view path) {
  return Error("Refusing to use " + debug_quoted(path) +
               ": it is not a regular file owned by the current user (a symbolic link or another user's file)");
}

// Open one of the fixed files under /tmp for writing, emptied. The names are shared by every user of the
// machine, so a symbolic link or a file someone else planted there is refused rather than written through;
// once the file is ours, the sticky /tmp keeps others from swapping it while openssl uses it.
Result<Fd> open_fixed_tmp_file(std::string_view path) {
  const std::string name(path);
  int raw;
  do {
    raw = ::open(name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    int err = errno;
    struct stat st;
    if (err == ELOOP || (::lstat(name.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()))) {
      return fail(refusal(path));
    }
    return fail(system_error(err));
  }
  Fd fd(raw);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(last_system_error());
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return fail(refusal(path));
  if (::ftruncate(fd.get(), 0) != 0) return fail(last_system_error());
  return fd;
}

Status write_message_file(std::string_view text) {
  CVK_TRY_ASSIGN(Fd fd, open_fixed_tmp_file(k_message_file));
  CVK_TRY(write_all(fd.get(), text));
  return fd.close();
}

void echo_streams(const ProcessOutput& output) {
  std::fwrite(output.out.data(), 1, output.out.size(), stdout);
  std::fflush(stdout);
  (void)write_all(STDERR_FILENO, output.err);
}

// Run one shell command line; a failure echoes the command's own streams.
Result<ProcessOutput> run_shell(const std::string& command_line) {
  auto run = run_process({"sh", "-c", command_line}, ChildStderr::capture);
  if (!run) return fail_wrapped("ERR: failed signing", run.error());
  if (!run->success) {
    echo_streams(*run);
    return fail("ERR: failed signing");
  }
  return run;
}

bool is_signature_text(std::string_view text) {
  return text.size() == 128 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

} // namespace

Result<std::string> sign_manifest_openssl(const manifest::ManifestInfo& manifest) {
  CVK_TRY_ASSIGN(std::string text, canonical_manifest_text(manifest));
  const std::string program = openssl_program();

  auto check = run_process({program, "version"}, ChildStderr::capture);
  if (!check || !check->success) return fail("openssl (" + program + ") not correctly installed");

  std::filesystem::path key_path;
  if (const auto& given = arguments::cli().secret_key) {
    key_path = *given;
  } else {
    auto expanded = arguments::expand_home_prefix("~/.corvane/signing.key");
    if (!expanded) return fail("can't read default zephyr private key");
    key_path = *expanded;
  }

  struct stat st;
  if (::stat(key_path.c_str(), &st) != 0) {
    const std::string quoted = debug_quoted(lossy_path(key_path));
    print_line("secret key does not exist, please generate one with the following command");
    print_line("$ openssl ecparam -name prime256v1 -genkey -noout -out " + quoted);
    print_line("you can then generate the public key and put it in your configuration file using the following "
               "command");
    print_line("$ openssl ec -in " + quoted + " -pubout > /tmp/public.pem");
    print_line("$ openssl ec -pubin -in /tmp/public.pem -outform DER  2> /dev/null | xxd -i -s 27");
    return fail("ERR: secret key does not exist");
  }

  CVK_TRY(write_message_file(text));
  // Claim the signature file too before openssl writes through whatever stands at that name.
  CVK_TRY_ASSIGN(Fd signature_file, open_fixed_tmp_file(k_signature_file));
  CVK_TRY(signature_file.close());

  CVK_TRY(run_shell(program + " dgst -sha256 -sign " + shell_quoted(key_path.native()) + " -out " +
                    std::string(k_signature_file) + " " + std::string(k_message_file)));
  CVK_TRY_ASSIGN(ProcessOutput extracted,
                 run_shell(program + " asn1parse -in " + std::string(k_signature_file) +
                           " -inform DER | tail -2 | rev | cut -d':' -f1 | rev |  awk '{printf \"%64s\", $0}' | "
                           "tr ' ' 0 | tr '[:upper:]' '[:lower:]'"));
  if (!is_valid_utf8(extracted.out)) {
    return fail_wrapped("err string", Error("stream did not contain valid UTF-8"));
  }
  // The pipeline's status is that of its last stage, so a failed asn1parse or rev still ends with 0; a text
  // of any other form would be stored as a signature that no device can check.
  if (!is_signature_text(extracted.out)) {
    echo_streams(extracted);
    return fail_wrapped("ERR: failed signing", Error("the signature extracted from " + std::string(k_signature_file) +
                                                     " is not 128 lowercase hexadecimal digits"));
  }
  return std::move(extracted.out);
}

} // namespace cvk::signing
