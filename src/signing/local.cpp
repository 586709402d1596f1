#include "signing/local.hpp"

#include "signing/password.hpp"
#include "util/files.hpp"
#include "util/home.hpp"
#include "util/text.hpp"

#include <cstdlib>
#include <ctime>
#include <memory>

namespace cvk::signing {

namespace {

constexpr std::string_view k_untrusted_comment = "signature from rsign secret key";
constexpr std::string_view k_cannot_get = "Cannot get minisign key from path specified";

std::string current_unix_seconds() { return std::to_string(static_cast<long long>(std::time(nullptr))); }

} // namespace

Result<std::filesystem::path> minisign_key_path(const std::optional<std::filesystem::path>& given) {
  if (given) return *given;
  auto expanded = expand_home_prefix("~/.minisign/minisign.key");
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

Result<std::string> sign_local(const minisign::Prehash& prehash, const std::optional<std::filesystem::path>& secret_key,
                               const std::optional<std::string>& password) {
  CVK_TRY_ASSIGN(std::filesystem::path key_path, minisign_key_path(secret_key));
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(key_path.c_str(), nullptr), &std::free);
  if (!resolved) return fail_wrapped(std::string(k_cannot_get), last_system_error());
  auto key_text = read_file(resolved.get());
  if (!key_text) return fail_wrapped(std::string(k_cannot_get), key_text.error());
  if (!is_valid_utf8(*key_text)) {
    return fail_wrapped(std::string(k_cannot_get), Error("stream did not contain valid UTF-8"));
  }
  auto key = unlock_secret_key(*key_text, password);
  if (!key) return fail_wrapped(std::string(k_cannot_get), key.error());

  auto signature =
      minisign::signature_file_text(*key, prehash, k_untrusted_comment, "timestamp:" + current_unix_seconds());
  if (!signature) return fail_wrapped("error performing signature", signature.error());
  return minisign::base64_encode(*signature);
}

} // namespace cvk::signing
