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

// The key file's text, read through its canonical path into memory that is wiped afterwards; the reason on
// failure, without a context message.
Result<SecretBytes> read_secret_key_text(const std::filesystem::path& key_path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(key_path.c_str(), nullptr), &std::free);
  if (!resolved) return fail(last_system_error(key_path));
  // Named by the path the user gave, not the one it resolved to.
  auto read = read_secret_file(resolved.get());
  if (!read) return fail(read.error().names_file() ? system_error(read.error().system_code(), key_path) : read.error());
  return std::move(*read);
}

// `error` (about the text of the key file at `key_path`) with the file named in front of its message.
Error about_key_file(const Error& error, const std::filesystem::path& key_path) {
  std::string message = debug_quoted(lossy_path(key_path)) + ": " + error.message();
  if (error.cause() == nullptr) return Error(std::move(message));
  return Error::wrap(std::move(message), *error.cause());
}

} // namespace

Result<minisign::EncryptedKey> parse_secret_key_text(std::string_view text, const std::filesystem::path& key_path) {
  if (!is_valid_utf8(text)) return fail(about_key_file(Error("stream did not contain valid UTF-8"), key_path));
  auto parsed = minisign::parse_secret_key_file(text);
  if (!parsed) return fail(about_key_file(parsed.error(), key_path));
  return parsed;
}

Result<std::filesystem::path> minisign_key_path(const std::optional<std::filesystem::path>& given) {
  // A given path is returned as it stands; the home prefix is expanded only for the default.
  if (given) return *given;
  auto expanded = expand_home_prefix("~/.minisign/minisign.key");
  if (!expanded) return fail("can't read default minisign private key");
  return *expanded;
}

Result<minisign::KeyPair> unlock_secret_key(std::string_view text, const std::optional<std::string>& password,
                                            const std::filesystem::path& key_path, Reporter& reporter) {
  CVK_TRY_ASSIGN(minisign::EncryptedKey encrypted, parse_secret_key_text(text, key_path));
  // A key stored in the clear is opened as it is: nothing is asked, and a password given is not used.
  if (!minisign::needs_password(encrypted)) {
    auto opened = minisign::open_clear_key(encrypted);
    if (!opened) return fail(about_key_file(opened.error(), key_path));
    return opened;
  }
  SecretBytes given;
  if (password) {
    given = SecretBytes(*password);
  } else {
    CVK_TRY_ASSIGN(given, prompt_password("Password: ", key_path, reporter));
    reporter.text("Deriving a key from the password and decrypting the secret key... ");
  }
  // The password's own message stays as it is; the key it did not open is named above it.
  auto key = minisign::decrypt_secret_key(encrypted, given);
  if (!key) return fail_wrapped("cannot decrypt the secret key " + debug_quoted(lossy_path(key_path)), key.error());
  if (!password) reporter.line("done");
  return key;
}

Result<minisign::KeyPair> load_secret_key(const std::optional<std::filesystem::path>& secret_key,
                                          const std::optional<std::string>& password, Reporter& reporter) {
  CVK_TRY_ASSIGN(std::filesystem::path key_path, minisign_key_path(secret_key));
  auto key = [&]() -> Result<minisign::KeyPair> {
    CVK_TRY_ASSIGN(const SecretBytes key_text, read_secret_key_text(key_path));
    return unlock_secret_key(key_text.view(), password, key_path, reporter);
  }();
  if (!key) return fail_wrapped(std::string(k_cannot_get), key.error());
  return key;
}

Result<bool> secret_key_needs_password(const std::optional<std::filesystem::path>& secret_key) {
  CVK_TRY_ASSIGN(std::filesystem::path key_path, minisign_key_path(secret_key));
  auto checked = [&]() -> Result<bool> {
    CVK_TRY_ASSIGN(const SecretBytes key_text, read_secret_key_text(key_path));
    CVK_TRY_ASSIGN(minisign::EncryptedKey key, parse_secret_key_text(key_text.view(), key_path));
    return minisign::needs_password(key);
  }();
  if (!checked) return fail_wrapped(std::string(k_cannot_get), checked.error());
  return checked;
}

Result<std::string> sign_with_key(const minisign::KeyPair& key, const minisign::Prehash& prehash) {
  // The trusted comment carries the signing time in whole seconds, as in "timestamp:1000" for 1000
  // seconds after the epoch, so signing the same prehash later gives a different text.
  auto signature =
      minisign::signature_file_text(key, prehash, k_untrusted_comment, "timestamp:" + current_unix_seconds());
  if (!signature) return fail_wrapped("error performing signature", signature.error());
  // The whole signature file text is encoded once more, which makes a single base64 string of it.
  return minisign::base64_encode(*signature);
}

Result<std::string> sign_local(const minisign::Prehash& prehash, const std::optional<std::filesystem::path>& secret_key,
                               const std::optional<std::string>& password, Reporter& reporter) {
  CVK_TRY_ASSIGN(minisign::KeyPair key, load_secret_key(secret_key, password, reporter));
  return sign_with_key(key, prehash);
}

} // namespace cvk::signing
