#pragma once

#include "util/error.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

// Forward declarations keep OpenSSL out of this header.
typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace cvk::devserver {

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const;
};
struct X509Deleter {
  void operator()(X509* cert) const;
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using Certificate = std::unique_ptr<X509, X509Deleter>;

// `count` bytes from the operating system's random source as lowercase hexadecimal; an error when the
// random source fails.
Result<std::string> random_hex(std::size_t count);

// The SHA-256 of `data` as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view data);

// Whether `a` equals `b`, in time that does not depend on where they differ or on their lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

// A fresh ECDSA key on the NIST P-256 curve; an error naming the OpenSSL failure.
Result<Pkey> generate_p256_key();

// The PKCS#8 PEM text of a private key.
Result<std::string> private_key_pem(const EVP_PKEY& key);

// Read a private key from PEM text; fails unless it is a P-256 EC key.
Result<Pkey> read_p256_private_key(std::string_view pem);

// The Base64 (standard alphabet, padded, one line) of the DER SubjectPublicKeyInfo of `key`.
Result<std::string> public_key_base64_der(const EVP_PKEY& key);

// Sign `message` with ECDSA over SHA-256 and return r and s as 64 lowercase hexadecimal digits each, r
// first (128 characters).
Result<std::string> sign_ecdsa_p256_hex(const EVP_PKEY& key, std::string_view message);

// Whether `signature_hex` (r then s, 64 hexadecimal digits each) is an ECDSA signature over the SHA-256
// of `message` by `key`; false for a text of any other form.
bool verify_ecdsa_p256_hex(const EVP_PKEY& key, std::string_view message, std::string_view signature_hex);

// How long the server certificates that the development CA issues are valid.
constexpr long k_server_certificate_days = 825;

// A self-signed certificate authority named `common_name`, valid ten years.
Result<Certificate> make_ca_certificate(const EVP_PKEY& ca_key, std::string_view common_name);

// A client certificate for `subject_key` with common name `common_name`, issued by the CA.
Result<Certificate> issue_device_certificate(const EVP_PKEY& subject_key, std::string_view common_name,
                                             const X509& ca_cert, const EVP_PKEY& ca_key);

// A TLS server certificate for `subject_key`, issued by the CA, for `subject_alt_names` in OpenSSL's
// configuration form ("DNS:localhost,IP:127.0.0.1").
Result<Certificate> issue_server_certificate(const EVP_PKEY& subject_key, std::string_view subject_alt_names,
                                             const X509& ca_cert, const EVP_PKEY& ca_key);

// Whether `cert` belongs to `key`, was signed by `issuer` (unless null) and stays valid `min_days_left` more days.
bool certificate_fits(const X509& cert, const EVP_PKEY& key, const X509* issuer, int min_days_left);

// Read a private key of any type from PEM text; an error naming the OpenSSL failure.
Result<Pkey> read_private_key(std::string_view pem);

// The PEM text of a certificate, and its reverse.
Result<std::string> certificate_pem(const X509& cert);
Result<Certificate> read_certificate(std::string_view pem);

} // namespace cvk::devserver
