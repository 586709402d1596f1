#include "signing/sign.hpp"

#include "arguments/cli.hpp"
#include "arguments/parse.hpp"
#include "backend/client.hpp"
#include "backend/endpoints.hpp"
#include "signing/external.hpp"
#include "signing/local.hpp"
#include "signing/password.hpp"
#include "signing/process.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

#include <sodium.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <memory>

namespace cvk::signing {

namespace {

constexpr std::string_view k_untrusted_comment = "signature from rsign secret key";
constexpr std::string_view k_external_failure = "executing external signing command";

// The length of the Unicode white space character at the start of `s`, or 0.
std::size_t white_space_length(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
  if (c == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;
  if (c == 0xe2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8a) || b(2) == 0xa8 || b(2) == 0xa9 || b(2) == 0xaf)) {
    return 3;
  }
  if (c == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;
  if (c == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;
  return 0;
}

// The length of the character at the start of `s` (one byte for a stray one), for stepping over text.
std::size_t character_length(std::string_view s) {
  auto lead = static_cast<unsigned char>(s[0]);
  std::size_t n = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
  for (std::size_t i = 1; i < n; ++i) {
    if (i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xc0) != 0x80) return 1;
  }
  return n;
}

std::string current_unix_seconds() { return std::to_string(static_cast<long long>(std::time(nullptr))); }

Result<std::string> sign_local(const std::string& text) {
  const arguments::Cli& options = arguments::cli();
  CVK_TRY_ASSIGN(std::filesystem::path key_path, minisign_key_path(options.secret_key));
  constexpr std::string_view k_cannot_get = "Cannot get minisign key from path specified";

  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(key_path.c_str(), nullptr), &std::free);
  if (!resolved) return fail_wrapped(std::string(k_cannot_get), last_system_error());
  auto key_text = read_file(resolved.get());
  if (!key_text) return fail_wrapped(std::string(k_cannot_get), key_text.error());
  if (!is_valid_utf8(*key_text)) {
    return fail_wrapped(std::string(k_cannot_get), Error("stream did not contain valid UTF-8"));
  }
  auto key = unlock_secret_key(*key_text, options.password);
  if (!key) return fail_wrapped(std::string(k_cannot_get), key.error());

  auto signature =
      minisign::signature_file_text(*key, text, k_untrusted_comment, "timestamp:" + current_unix_seconds());
  if (!signature) return fail_wrapped("error performing signature", signature.error());
  return minisign::base64_encode(*signature);
}

Result<std::string> sign_remote(const std::string& text) {
  const arguments::Cli& options = arguments::cli();
  if (!options.token) return fail("no token defined");
  auto signature = [&]() -> Result<std::string> {
    backend::Request request = backend::backend_post(*options.token, backend::k_path_sign);
    CVK_TRY_ASSIGN(backend::Response response, backend::send(request, backend::RawBody{text}));
    CVK_TRY_ASSIGN(std::string body, backend::read_reply_text(response));
    CVK_TRY_ASSIGN(std::vector<std::string> fields,
                   manifest::read_string_record(body, "struct RetSignatureEndpoint", {"signature"}));
    return std::move(fields.front());
  }();
  if (!signature) return fail_wrapped("error fetching remote signature", signature.error());
  return signature;
}

Result<std::string> sign_external(const std::string& text) {
  const arguments::Cli& options = arguments::cli();
  if (!options.external_sign) return fail("no external signing command defined");
  std::vector<std::string> args = split_at_white_space(*options.external_sign);
  const bool names_program = !args.empty();
  args.push_back(text);

  print_line("Executing external signing command");
  print_line("=====");
  // With no program named, the canonical text must not be run in its place.
  auto run = names_program ? run_process(args, ChildStderr::to_stdout) : fail(system_error(ENOENT));
  if (!run) return fail_wrapped(std::string(k_external_failure), run.error());
  print_line("=====");
  std::string output = lossy_utf8(run->out);
  if (!run->success) {
    print_line("stdout: " + output);
    return fail(std::string(k_external_failure) + " - status code returned is non-zero");
  }
  return std::string(trim_white_space(output));
}

} // namespace

std::vector<std::string> split_at_white_space(std::string_view text) {
  std::vector<std::string> pieces;
  std::string piece;
  while (!text.empty()) {
    if (std::size_t ws = white_space_length(text); ws > 0) {
      if (!piece.empty()) pieces.push_back(std::move(piece));
      piece.clear();
      text.remove_prefix(ws);
    } else {
      std::size_t n = character_length(text);
      piece.append(text.substr(0, n));
      text.remove_prefix(n);
    }
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));
  return pieces;
}

std::string_view trim_white_space(std::string_view text) {
  while (std::size_t ws = white_space_length(text))
    text.remove_prefix(ws);
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (std::size_t ws = white_space_length(text.substr(i)); ws > 0) {
      i += ws;
    } else {
      i += character_length(text.substr(i));
      end = i;
    }
  }
  return text.substr(0, end);
}

Result<std::filesystem::path> minisign_key_path(const std::optional<std::filesystem::path>& given) {
  if (given) return *given;
  auto expanded = arguments::expand_home_prefix("~/.minisign/minisign.key");
  if (!expanded) return fail("can't read default minisign private key");
  return *expanded;
}

Result<minisign::KeyPair> unlock_secret_key(std::string_view text, const std::optional<std::string>& password) {
  CVK_TRY_ASSIGN(minisign::EncryptedKey encrypted, minisign::parse_secret_key_file(text));
  if (password) return minisign::decrypt_secret_key(encrypted, SecretBytes(*password));
  CVK_TRY_ASSIGN(SecretBytes asked, prompt_password("Password: "));
  print_text("Deriving a key from the password and decrypting the secret key... ");
  CVK_TRY_ASSIGN(minisign::KeyPair key, minisign::decrypt_secret_key(encrypted, asked));
  print_line("done");
  return key;
}

Result<std::string> canonical_manifest_text(const manifest::ManifestInfo& manifest) {
  manifest::ManifestInfo copy = manifest;
  copy.signature.clear();
  copy.status.reset();
  copy.path.reset();
  if (copy.rootfs) copy.rootfs->download_location.clear();
  for (auto& file : copy.files)
    file.download_location.clear();
  return manifest::manifest_to_compact_json(copy);
}

Result<std::string> sign_manifest(const manifest::ManifestInfo& manifest) {
  CVK_TRY_ASSIGN(std::string text, canonical_manifest_text(manifest));
  const std::string& method = arguments::cli().signing_method;
  if (method == "external") return sign_external(text);
  if (method == "remote") return sign_remote(text);
  if (method == "local") return sign_local(text);
  return fail("invalid signing method");
}

} // namespace cvk::signing
