#include "certificates.hpp"

#include "private_files.hpp"

#include "util/files.hpp"
#include "util/text.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <optional>

namespace cvk::devserver {

namespace fs = std::filesystem;

namespace {

constexpr const char* k_server_names = "DNS:localhost,IP:127.0.0.1,IP:::1";
// A server certificate closer than this to its end is replaced at start.
constexpr int k_renew_days = 30;

std::string quoted(const fs::path& path) { return debug_quoted(path.native()); }

// The PEM text in `path` and what `parse` makes of it; an error "cannot read the WHAT" with the cause, which
// names the file.
template <typename Parse>
auto read_pem_file(const fs::path& path, const std::string& what, Parse parse)
    -> Result<std::pair<std::string, typename decltype(parse(std::string_view()))::value_type>> {
  auto pem = read_file(path);
  if (!pem) return fail_wrapped("cannot read the " + what, about_file(pem.error(), path));
  auto parsed = parse(*pem);
  if (!parsed) return fail_wrapped("cannot read the " + what + " " + quoted(path), parsed.error());
  return std::pair{std::move(*pem), std::move(*parsed)};
}

// A key and certificate of the server's own, refused unless they are its user's files (see private_files).
Result<CertifiedKey> read_certified_key(const fs::path& key_path, const fs::path& cert_path) {
  CVK_TRY_ASSIGN(std::string key_pem, read_own_file(key_path, FileSecrecy::secret));
  auto key = read_p256_private_key(key_pem);
  if (!key) return fail_wrapped("cannot read " + quoted(key_path), key.error());
  CVK_TRY_ASSIGN(std::string cert_pem, read_own_file(cert_path, FileSecrecy::shared));
  auto cert = read_certificate(cert_pem);
  if (!cert) return fail_wrapped("cannot read " + quoted(cert_path), cert.error());
  return CertifiedKey{std::move(*key), std::move(*cert)};
}

Status write_certified_key(const CertifiedKey& pair, const fs::path& key_path, const fs::path& cert_path,
                           WriteMode key_mode) {
  CVK_TRY_ASSIGN(std::string key_pem, private_key_pem(*pair.key));
  CVK_TRY_ASSIGN(std::string cert_pem, certificate_pem(*pair.certificate));
  // The certificate first: a key without its certificate would be made again on the next start. A certificate
  // whose key could not be written (a full disk) is of no use either, and goes again.
  CVK_TRY(publish_own_file(cert_path, cert_pem, FileSecrecy::shared));
  if (auto written = publish_own_file(key_path, key_pem, FileSecrecy::secret, key_mode); !written) {
    ::unlink(cert_path.c_str());
    return written;
  }
  return {};
}

} // namespace

Result<CertifiedKey> load_or_make_ca(const fs::path& dir, std::string_view common_name) {
  fs::path key_path = dir / "ca_key.pem";
  fs::path cert_path = dir / "ca_cert.pem";
  CVK_TRY_ASSIGN(bool found, entry_exists(key_path));
  if (found) return read_certified_key(key_path, cert_path);
  CVK_TRY_ASSIGN(Pkey key, generate_p256_key());
  CVK_TRY_ASSIGN(Certificate cert, make_ca_certificate(*key, common_name));
  CertifiedKey ca{std::move(key), std::move(cert)};
  // Exclusive: a CA, once made, is never replaced behind the back of those who trust it.
  CVK_TRY(write_certified_key(ca, key_path, cert_path, WriteMode::exclusive));
  return ca;
}

Result<TlsIdentity> load_tls_identity(const fs::path& certificate_file, const fs::path& key_file) {
  CVK_TRY_ASSIGN(auto cert, read_pem_file(certificate_file, "TLS certificate", read_certificate));
  CVK_TRY_ASSIGN(auto key, read_pem_file(key_file, "TLS key", read_private_key));
  if (!certificate_fits(*cert.second, *key.second, nullptr, 0))
    return fail("TLS key " + quoted(key_file) + " does not belong to certificate " + quoted(certificate_file) +
                ", or the certificate has expired");
  return TlsIdentity{std::move(cert.first), std::move(key.first)};
}

Result<DevTls> ensure_dev_tls(const fs::path& given, MadeDirectories& made) {
  // The real path from here on: a symbolic link on the way, changed later, leads nowhere else.
  CVK_TRY_ASSIGN(fs::path dir, ensure_private_directory(given, "development CA directory", made));
  // Servers started at once on the same directory make the CA once between them.
  auto locked = open_file(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (!locked) return fail_wrapped("cannot open the development CA directory", about_file(locked.error(), dir));
  if (::flock(locked->get(), LOCK_EX) != 0)
    return fail_wrapped("cannot lock the development CA directory", system_error(errno, dir));

  CVK_TRY_ASSIGN(CertifiedKey ca, load_or_make_ca(dir, "cvk-devserver TLS development CA"));
  fs::path key_path = dir / "server_key.pem";
  fs::path cert_path = dir / "server_cert.pem";
  CVK_TRY_ASSIGN(bool found, entry_exists(key_path));
  std::optional<CertifiedKey> server;
  if (found) {
    auto existing = read_certified_key(key_path, cert_path);
    // A server certificate that does not read is made anew, but one that is not the server's own to trust
    // (another owner, a link) stops the server: replacing it would hide that someone put it there.
    if (!existing && is_refusal(existing.error())) return fail(existing.error());
    if (existing && certificate_fits(*existing->certificate, *existing->key, ca.certificate.get(), k_renew_days))
      server = std::move(*existing);
  }
  if (!server) {
    CVK_TRY_ASSIGN(Pkey key, generate_p256_key());
    CVK_TRY_ASSIGN(Certificate cert, issue_server_certificate(*key, k_server_names, *ca.certificate, *ca.key));
    server = CertifiedKey{std::move(key), std::move(cert)};
    CVK_TRY(write_certified_key(*server, key_path, cert_path, WriteMode::replace));
  }
  DevTls tls;
  CVK_TRY_ASSIGN(tls.identity.certificate_pem, certificate_pem(*server->certificate));
  CVK_TRY_ASSIGN(tls.identity.private_key_pem, private_key_pem(*server->key));
  tls.ca_file = dir / "ca_cert.pem";
  return tls;
}

} // namespace cvk::devserver
