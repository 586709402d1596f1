#pragma once

#include "crypto.hpp"
#include "http.hpp"
#include "private_files.hpp"
#include "util/error.hpp"

#include <filesystem>
#include <string>

namespace cvk::devserver {

// A private key with its certificate.
struct CertifiedKey {
  Pkey key;
  Certificate certificate;
};

// The certificate authority kept in `dir` as ca_key.pem and ca_cert.pem: read when there, else made now
// (a P-256 key, a self-signed certificate named `common_name`) and written, the key for its owner only.
Result<CertifiedKey> load_or_make_ca(const std::filesystem::path& dir, std::string_view common_name);

// Read a certificate chain and its private key from PEM files; an error when either does not read or the
// key is not the certificate's.
Result<TlsIdentity> load_tls_identity(const std::filesystem::path& certificate_file,
                                      const std::filesystem::path& key_file);

// A TLS identity from the development CA in `dir`.
struct DevTls {
  TlsIdentity identity;
  std::filesystem::path ca_file; // the CA certificate that clients are to trust
};

// The development CA in `dir` and a server certificate it issued for localhost, 127.0.0.1 and ::1, each
// made on first use and reused after (the server certificate is made anew when it no longer fits the
// CA or nears its end); private keys are written mode 0600. `dir` is made when missing (recorded in `made`)
// and used at its real path. An error naming the file that failed.
Result<DevTls> ensure_dev_tls(const std::filesystem::path& dir, MadeDirectories& made);

} // namespace cvk::devserver
