#include "signing/keys.hpp"

#include "backend/signing_service.hpp"
#include "signing/local.hpp"
#include "signing/minisign.hpp"
#include "signing/password.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace cvk::signing {

namespace {

bool entry_exists(const std::filesystem::path& path) {
  struct stat st;
  // stat follows links and any failure counts as absent, so a dangling link gives false here. The
  // exclusive open in write_new_key_file then still refuses that path.
  return ::stat(path.c_str(), &st) == 0;
}

// Create `dir` and its missing parents; the directories made here get 0700, since they hold a secret key. The
// directories made are appended to `made` (when given), parents first, also when a later one fails.
Status create_key_directory(const std::filesystem::path& dir, std::vector<std::filesystem::path>* made = nullptr) {
  if (dir.empty()) return {};
  std::filesystem::path partial;
  for (const auto& component : dir) {
    partial /= component;
    if (component.empty() || component == "/") continue;
    if (::mkdir(partial.c_str(), 0700) == 0) {
      if (made != nullptr) made->push_back(partial);
      continue;
    }
    int err = errno;
    struct stat st;
    if (err == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return fail(system_error(err == EEXIST ? ENOTDIR : err));
  }
  return {};
}

// The directories made for a new key, removed again (those still empty) when no key comes of the run: the
// passwords differ, the prompt is interrupted, the key cannot be written.
class MadeKeyDirectories {
public:
  MadeKeyDirectories() : m_on_interrupt(on_interrupt, this) {}
  MadeKeyDirectories(const MadeKeyDirectories&) = delete;
  MadeKeyDirectories& operator=(const MadeKeyDirectories&) = delete;
  ~MadeKeyDirectories() {
    if (m_armed.exchange(false)) remove_made(this);
  }

  // Make `dir` and its missing parents (see create_key_directory), noting the ones made here.
  Status create(const std::filesystem::path& dir) {
    Status created = create_key_directory(dir, &m_made);
    m_armed.store(true);
    return created;
  }
  // The key is written: the directories are its own now.
  void keep() { m_armed.store(false); }

private:
  // Also from the handler of an interrupt (rmdir alone).
  static void remove_made(const void* self) {
    const auto* made = static_cast<const MadeKeyDirectories*>(self);
    for (auto it = made->m_made.rbegin(); it != made->m_made.rend(); ++it)
      ::rmdir(it->c_str());
  }
  // The handler reads the list only once it is complete.
  static void on_interrupt(const void* self) {
    if (static_cast<const MadeKeyDirectories*>(self)->m_armed.load()) remove_made(self);
  }

  std::vector<std::filesystem::path> m_made;
  std::atomic<bool> m_armed{false};
  UndoOnInterrupt m_on_interrupt; // last, so that it goes first, before what its handler reads
};

std::unexpected<Error> cannot_create_directory(const std::filesystem::path& dir, Error cause) {
  return fail_wrapped("Cannot create directory " + debug_quoted(lossy_path(dir)), std::move(cause));
}

// Whether the directory of a new key at `key_path` can be made, found by making it and removing again what was
// made: only mkdir itself knows (a root user may write anywhere, yet not make a directory under /proc). A
// directory that something went into meanwhile is not ours to remove and stays.
Status check_key_directory(const std::filesystem::path& key_path) {
  const std::filesystem::path dir = key_path.parent_path();
  std::vector<std::filesystem::path> made;
  Status created = create_key_directory(dir, &made);
  for (auto it = made.rbegin(); it != made.rend(); ++it)
    ::rmdir(it->c_str());
  if (!created) return cannot_create_directory(dir, std::move(created).error());
  return {};
}

Result<SecretBytes> ask_new_password(const std::filesystem::path& key_path, Reporter& reporter) {
  reporter.line("Please enter a password to protect the secret key.");
  CVK_TRY_ASSIGN(SecretBytes first, prompt_password("Password: ", key_path, reporter));
  CVK_TRY_ASSIGN(SecretBytes second, prompt_password("Password (one more time): ", key_path, reporter));
  if (!(first == second)) return fail("passwords don't match!");
  return first;
}

// Create the key file exclusively, readable by the owner only; a file that went in meanwhile is left alone.
Status write_new_key_file(const std::filesystem::path& path, std::string_view text) {
  auto opened = open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!opened) {
    if (opened.error().system_code() == EEXIST) {
      return fail("Private key already exists at path " + debug_quoted(lossy_path(path)) + " -- refusing to overwrite");
    }
    return fail_wrapped("Cannot create private key file", opened.error());
  }
  Fd fd = std::move(*opened);
  auto written = write_all(fd.get(), text);
  // Each step runs only if the one before succeeded, so `written` keeps the first error. The
  // result of close counts too, because some file systems report a failed write only then.
  if (written && ::fsync(fd.get()) != 0) written = fail(last_system_error());
  if (written) written = fd.close();
  if (!written) {
    // A partial key would be taken for a usable one by the next run.
    ::unlink(path.c_str());
    return fail_wrapped("Cannot write private key to file", written.error());
  }
  return {};
}

constexpr std::string_view k_invalid_key = "invalid private key at supplied path";

// The text of the existing key file at `key_path` (in memory that is wiped afterwards), checked to be a minisign
// secret key, and whether opening it takes a password; "invalid private key at supplied path" wrapping what is
// wrong with it.
struct ExistingKey {
  SecretBytes text;
  bool needs_password = true;
};

Result<ExistingKey> existing_key(const std::filesystem::path& key_path) {
  auto checked = [&]() -> Result<ExistingKey> {
    ExistingKey key;
    CVK_TRY_ASSIGN(key.text, read_secret_file(key_path));
    CVK_TRY_ASSIGN(const minisign::EncryptedKey parsed, parse_secret_key_text(key.text.view(), key_path));
    key.needs_password = minisign::needs_password(parsed);
    return key;
  }();
  if (!checked) return fail_wrapped(std::string(k_invalid_key), checked.error());
  return checked;
}

// The existing key at `key_path`, opened (a key stored in the clear) or decrypted with `password` or one asked on
// the terminal; "invalid private key at supplied path" wrapping what is wrong with the key or the password.
// Without a terminal to ask on, the error says so alone: the key itself may well be sound.
Result<minisign::KeyPair> unlock_existing_key(const std::filesystem::path& key_path,
                                              const std::optional<std::string>& password, Reporter& reporter) {
  CVK_TRY_ASSIGN(const ExistingKey existing, existing_key(key_path));
  if (existing.needs_password && !password) CVK_TRY(check_terminal(key_path));
  auto key = unlock_secret_key(existing.text.view(), password, key_path, reporter);
  if (!key) return fail_wrapped(std::string(k_invalid_key), key.error());
  return key;
}

Result<std::string> local_public_key(const SigningSettings& options, Reporter& reporter) {
  CVK_TRY_ASSIGN(std::filesystem::path key_path, minisign_key_path(options.secret_key));
  const std::string quoted_path = debug_quoted(lossy_path(key_path));

  if (entry_exists(key_path)) {
    CVK_TRY_ASSIGN(minisign::KeyPair key, unlock_existing_key(key_path, options.password, reporter));
    reporter.line("Reusing existing minisign key at " + quoted_path);
    return minisign::public_key_text(key);
  }

  // Asked for before anything is made: without a terminal, no directory is left behind.
  if (!options.password) CVK_TRY(check_terminal(key_path));
  std::filesystem::path dir = key_path.parent_path();
  CleanupOnInterrupt cleanup;
  MadeKeyDirectories made;
  if (auto created = made.create(dir); !created) return cannot_create_directory(dir, std::move(created).error());
  if (entry_exists(key_path)) {
    return fail("Private key already exists at path " + quoted_path + " -- refusing to overwrite");
  }
  minisign::KeyPair key = minisign::generate_key_pair();
  SecretBytes password;
  if (options.password) {
    password = SecretBytes(*options.password);
  } else {
    CVK_TRY_ASSIGN(password, ask_new_password(key_path, reporter));
    reporter.text("Deriving a key from the password in order to encrypt the secret key... ");
  }
  CVK_TRY_ASSIGN(std::string text, minisign::secret_key_file_text(key, password));
  if (!options.password) reporter.line("done");
  CVK_TRY(write_new_key_file(key_path, text));
  made.keep();
  reporter.line("New minisign private key generated at: " + quoted_path);
  return minisign::public_key_text(key);
}

Result<std::string> fetch_remote_public_key(const backend::Session& session) {
  auto body = backend::fetch_signing_public_key(session);
  if (!body) return fail_wrapped("failed to obtain public key", body.error());
  return body;
}

Result<std::string> remote_public_key(const SigningSettings& options, Reporter& reporter) {
  if (!options.token) return fail("no token defined");
  CVK_TRY_ASSIGN(std::string body, fetch_remote_public_key(options.session));
  if (body.empty()) {
    auto generated = backend::generate_signing_key_pair(options.session);
    // A failed generation request is passed over: the second fetch decides.
    if (generated) {
      if (*generated != 200) return fail("Failed to generate remote keypair");
      reporter.line("New remote keypair generated successfully");
    }
    CVK_TRY_ASSIGN(body, fetch_remote_public_key(options.session));
  }
  std::string key = "ecdsa:" + body;
  reporter.line("Public key fetched successfully");
  reporter.line(escape_controls(key)); // the backend's bytes: shown, returned unchanged
  return key;
}

Result<std::string> external_public_key(const SigningSettings& options, Reporter& reporter) {
  if (!options.public_key) return fail("no public key defined");
  reporter.line("Using public key provided");
  reporter.line(escape_controls(*options.public_key));
  return *options.public_key;
}

} // namespace

Result<std::string> existing_method_key(const SigningSettings& settings, Reporter& reporter) {
  const std::string& method = settings.signing_method;
  if (method == "external") {
    if (!settings.public_key) return fail("no public key defined");
    return *settings.public_key;
  }
  if (method == "remote") {
    if (!settings.token) return fail("no token defined");
    CVK_TRY_ASSIGN(std::string body, fetch_remote_public_key(settings.session));
    if (body.empty()) return fail("the backend has no signing key yet");
    return "ecdsa:" + body;
  }
  if (method == "local") {
    CVK_TRY_ASSIGN(std::filesystem::path key_path, minisign_key_path(settings.secret_key));
    CVK_TRY_ASSIGN(minisign::KeyPair key, unlock_existing_key(key_path, settings.password, reporter));
    return minisign::public_key_text(key);
  }
  return fail("invalid signing method");
}

Status check_key_source(const SigningSettings& settings) {
  const std::string& method = settings.signing_method;
  if (method == "remote") return {};
  if (method == "external") {
    if (!settings.public_key) return fail("no public key defined");
    return {};
  }
  if (method != "local") return fail("invalid signing method");
  CVK_TRY_ASSIGN(std::filesystem::path key_path, minisign_key_path(settings.secret_key));
  if (entry_exists(key_path)) {
    CVK_TRY_ASSIGN(const ExistingKey existing, existing_key(key_path));
    if (existing.needs_password && !settings.password) CVK_TRY(check_terminal(key_path));
    return {};
  }
  // A new key is always asked a password for, and needs its directory.
  if (!settings.password) CVK_TRY(check_terminal(key_path));
  return check_key_directory(key_path);
}

Result<std::string> provide_public_key(const SigningSettings& settings, Reporter& reporter) {
  // The comparison is exact, so "Local" is an invalid method.
  const std::string& method = settings.signing_method;
  if (method == "external") return external_public_key(settings, reporter);
  if (method == "remote") return remote_public_key(settings, reporter);
  if (method == "local") return local_public_key(settings, reporter);
  return fail("invalid signing method");
}

} // namespace cvk::signing
