/*
 * Wraps OpenSSL for the development server: random bytes and digests, P-256 keys, ECDSA signatures
 * as plain hexadecimal, and the certificates of a small CA. Certificates are built in one order:
 * new_certificate fills in serial, validity, key and subject, then the issuer name and extensions
 * are added, and sign_certificate comes last because the signature covers all the rest. OpenSSL
 * objects are held in unique_ptr types whose deleters call the matching free function. Failures
 * pass through openssl_error, which empties OpenSSL's error queue; the functions that answer only
 * yes or no and may leave errors behind clear it themselves.
 */
#include "crypto.hpp"

#include "util/text.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <climits>
#include <ctime>

namespace cvk::devserver {

void PkeyDeleter::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
void X509Deleter::operator()(X509* cert) const { X509_free(cert); }

namespace {

// A unique_ptr deleter that frees with the OpenSSL function `Free`.
template <auto Free> struct FreeWith {
  template <typename T> void operator()(T* p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, FreeWith<BIO_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, FreeWith<EVP_MD_CTX_free>>;
using EcdsaSig = std::unique_ptr<ECDSA_SIG, FreeWith<ECDSA_SIG_free>>;
using Bignum = std::unique_ptr<BIGNUM, FreeWith<BN_free>>;
using X509Ext = std::unique_ptr<X509_EXTENSION, FreeWith<X509_EXTENSION_free>>;

// An error naming `what` with the oldest queued OpenSSL reason as its cause; clears the queue.
Error openssl_error(std::string what) {
  // ERR_get_error removes the oldest entry, usually the root cause. The rest of the queue is
  // dropped below so that a later, unrelated failure does not report a stale reason.
  unsigned long code = ERR_get_error();
  std::string reason = "unknown OpenSSL error";
  if (code != 0) {
    std::array<char, 256> text{};
    ERR_error_string_n(code, text.data(), text.size());
    reason = text.data();
  }
  ERR_clear_error();
  return Error::wrap(std::move(what), Error(reason));
}

// Returns -1 for a character that is not a hexadecimal digit. Both cases are accepted, so 'f' and
// 'F' are both 15.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// OPENSSL_free is a macro; DER buffers from i2d_* are freed through this.
void free_der(unsigned char* p) { OPENSSL_free(p); }

std::string to_hex(const unsigned char* data, std::size_t size) {
  return hex_lower(std::string_view(reinterpret_cast<const char*>(data), size));
}

// The pointer from BIO_get_mem_data belongs to the BIO, so the text is copied out before the
// caller's BIO is freed. An empty buffer gives an empty string, not an error.
Result<std::string> bio_text(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  if (size < 0 || (size > 0 && data == nullptr)) return fail("cannot read OpenSSL memory buffer");
  return std::string(data, static_cast<std::size_t>(size));
}

// BIO_new_mem_buf does not copy: `text` must outlive the returned BIO. Its length is an int, and a
// negative one would mean "use strlen", hence the size check before the cast.
Result<Bio> memory_bio_from(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return fail("PEM text too large");
  Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return fail(openssl_error("cannot allocate memory buffer"));
  return bio;
}

// The type is checked first because only some key types have a group name. The curve goes by two
// names, OpenSSL's prime256v1 and NIST's P-256, and either is accepted.
bool is_p256(const EVP_PKEY& key) {
  if (EVP_PKEY_get_base_id(&key) != EVP_PKEY_EC) return false;
  std::array<char, 64> group{};
  std::size_t length = 0;
  if (EVP_PKEY_get_group_name(&key, group.data(), group.size(), &length) != 1) return false;
  std::string_view name(group.data(), length);
  return name == "prime256v1" || name == "P-256";
}

// The context lets values refer to the certificates: "hash" is computed from the public key of
// `cert`, and "keyid:always" is taken from the subject key identifier of `issuer`. So the key of
// `cert` must be set before this is called. X509_add_ext adds a copy, which leaves `ext` to be
// freed here.
Status add_extension(X509* cert, const X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, const_cast<X509*>(issuer), cert, nullptr, nullptr, 0);
  X509Ext ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return fail(openssl_error("cannot add certificate extension"));
  return {};
}

Status set_random_serial(X509* cert) {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return fail(openssl_error("random source failed"));
  // The first byte ends up between 0x01 and 0x7f (0x80 becomes 0x01, 0xff becomes 0x7f), so the
  // serial takes exactly 16 bytes in DER, with no leading zero byte to add.
  bytes[0] &= 0x7f; // keep the serial positive
  bytes[0] |= 0x01; // and non-zero
  Bignum serial(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  if (!serial || BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) == nullptr)
    return fail(openssl_error("cannot set certificate serial"));
  return {};
}

// Fills in what all certificates here share, but leaves the issuer, extensions and signature to
// the caller. `days` counts from now and not from the backdated start, so 825 days puts the end
// 71,280,000 seconds ahead and the whole span is an hour longer.
Result<Certificate> new_certificate(const EVP_PKEY& subject_key, std::string_view common_name, long days) {
  Certificate cert(X509_new());
  if (!cert) return fail(openssl_error("cannot allocate certificate"));
  // X.509 stores the version less one: 2 means version 3, the one that allows extensions.
  if (X509_set_version(cert.get(), 2) != 1) return fail(openssl_error("cannot set certificate version"));
  CVK_TRY(set_random_serial(cert.get()));
  // Backdated a little so that a device whose clock lags still accepts it.
  if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 24 * 3600) == nullptr)
    return fail(openssl_error("cannot set certificate validity"));
  if (X509_set_pubkey(cert.get(), const_cast<EVP_PKEY*>(&subject_key)) != 1)
    return fail(openssl_error("cannot set certificate key"));
  X509_NAME* name = X509_get_subject_name(cert.get());
  // The length -1 makes OpenSSL measure the literal itself. The common name is a string_view that
  // need not end in a null byte, so its size is passed.
  if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("cvk-devserver"), -1,
                                 -1, 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.data()),
                                 static_cast<int>(common_name.size()), -1, 0) != 1)
    return fail(openssl_error("cannot set certificate subject"));
  return cert;
}

Status sign_certificate(X509* cert, const EVP_PKEY& issuer_key) {
  // X509_sign returns the signature's size on success, so the test is for a positive number and
  // not for 1.
  if (X509_sign(cert, const_cast<EVP_PKEY*>(&issuer_key), EVP_sha256()) <= 0)
    return fail(openssl_error("cannot sign certificate"));
  return {};
}

} // namespace

Result<std::string> random_hex(std::size_t count) {
  // Each byte becomes two digits: a `count` of 16 gives 32 characters.
  std::string bytes(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1)
    return fail(openssl_error("random source failed"));
  return hex_lower(bytes);
}

std::string sha256_hex(std::string_view data) {
  std::array<unsigned char, 32> digest{};
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return to_hex(digest.data(), digest.size());
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // Comparing digests makes the time independent of the lengths as well as of the contents.
  std::array<unsigned char, 32> da{}, db{};
  unsigned int size = 0;
  EVP_Digest(a.data(), a.size(), da.data(), &size, EVP_sha256(), nullptr);
  EVP_Digest(b.data(), b.size(), db.data(), &size, EVP_sha256(), nullptr);
  // CRYPTO_memcmp goes through all 32 bytes instead of stopping at the first difference.
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

Result<Pkey> generate_p256_key() {
  Pkey key(EVP_EC_gen("P-256"));
  if (!key) return fail(openssl_error("cannot generate P-256 key"));
  return key;
}

Result<std::string> private_key_pem(const EVP_PKEY& key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // No cipher or passphrase is given, so the key is written unencrypted; its secrecy rests on how
  // the caller stores the text.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), &key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return fail(openssl_error("cannot write private key"));
  return bio_text(bio.get());
}

Result<Pkey> read_p256_private_key(std::string_view pem) {
  CVK_TRY_ASSIGN(Pkey key, read_private_key(pem));
  if (!is_p256(*key)) return fail("private key is not an EC P-256 key");
  return key;
}

Result<std::string> public_key_base64_der(const EVP_PKEY& key) {
  unsigned char* der = nullptr;
  int size = i2d_PUBKEY(&key, &der);
  if (size <= 0) return fail(openssl_error("cannot encode public key"));
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a null
  // byte. A 91-byte P-256 key needs 4 * 31 + 1 = 125; the call returns 124, and the resize drops
  // the null.
  std::string out(4 * ((static_cast<std::size_t>(size) + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), der, size);
  OPENSSL_free(der);
  out.resize(static_cast<std::size_t>(written));
  return out;
}

Result<std::string> sign_ecdsa_p256_hex(const EVP_PKEY& key, std::string_view message) {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, const_cast<EVP_PKEY*>(&key)) != 1)
    return fail(openssl_error("cannot start signature"));
  std::size_t size = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(message.data());
  // With no output buffer this only reports the largest size the signature can have. The second
  // call sets `size` to the real length, which varies with r and s, so the decoding below uses
  // `size` and not der.size().
  if (EVP_DigestSign(ctx.get(), nullptr, &size, data, message.size()) != 1)
    return fail(openssl_error("cannot size signature"));
  std::string der(size, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &size, data, message.size()) != 1)
    return fail(openssl_error("cannot sign"));
  // d2i_ECDSA_SIG advances the pointer it is given, so it gets one of its own.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  EcdsaSig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(size)));
  if (!sig) return fail(openssl_error("cannot decode signature"));
  std::array<unsigned char, 64> rs{};
  // DER drops leading zeros, but the hexadecimal form needs fixed widths, so r and s are each
  // padded on the left to 32 bytes. A number too wide for that, as a larger curve can give, makes
  // BN_bn2binpad return -1 and the signing fail.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), rs.data(), 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), rs.data() + 32, 32) != 32)
    return fail(openssl_error("cannot encode signature"));
  return to_hex(rs.data(), rs.size());
}

// Undoes the fixed-width form of sign_ecdsa_p256_hex: the digits become r and s, these are encoded
// as DER, and OpenSSL verifies that. Malformed text, an OpenSSL failure and a wrong signature all
// give false.
bool verify_ecdsa_p256_hex(const EVP_PKEY& key, std::string_view message, std::string_view signature_hex) {
  std::array<unsigned char, 64> rs{};
  if (signature_hex.size() != 2 * rs.size()) return false;
  for (std::size_t i = 0; i < rs.size(); ++i) {
    int hi = hex_value(signature_hex[2 * i]), lo = hex_value(signature_hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // Two digits make one byte: "a7" is 10 * 16 + 7 = 167.
    rs[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  EcdsaSig sig(ECDSA_SIG_new());
  Bignum r(BN_bin2bn(rs.data(), 32, nullptr)), s(BN_bin2bn(rs.data() + 32, 32, nullptr));
  // ECDSA_SIG_set0 takes over r and s only when it succeeds. Until then the unique_ptrs must keep
  // them, and afterwards they must let go, or the numbers would be freed twice.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) {
    ERR_clear_error();
    return false;
  }
  r.release(); // the signature owns them now
  s.release();
  unsigned char* der = nullptr;
  int size = i2d_ECDSA_SIG(sig.get(), &der);
  if (size <= 0) {
    ERR_clear_error();
    return false;
  }
  std::unique_ptr<unsigned char, FreeWith<free_der>> owned(der);
  MdCtx ctx(EVP_MD_CTX_new());
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, const_cast<EVP_PKEY*>(&key)) == 1 &&
            EVP_DigestVerify(ctx.get(), der, static_cast<std::size_t>(size),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  // A rejected signature can leave entries in the queue, and openssl_error would report them as
  // the cause of a later failure.
  ERR_clear_error();
  return ok;
}

Result<Certificate> make_ca_certificate(const EVP_PKEY& ca_key, std::string_view common_name) {
  CVK_TRY_ASSIGN(Certificate cert, new_certificate(ca_key, common_name, 3650));
  // Self-signed: the issuer is the certificate's own subject, and `ca_key` is both the certified
  // key and the signing key.
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) != 1)
    return fail(openssl_error("cannot set certificate issuer"));
  CVK_TRY(add_extension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE"));
  CVK_TRY(add_extension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign"));
  // The certificates issued later copy this identifier into their authority key identifier, so
  // issuing with "keyid:always" depends on it.
  CVK_TRY(add_extension(cert.get(), cert.get(), NID_subject_key_identifier, "hash"));
  CVK_TRY(sign_certificate(cert.get(), ca_key));
  return cert;
}

Result<Certificate> issue_device_certificate(const EVP_PKEY& subject_key, std::string_view common_name,
                                             const X509& ca_cert, const EVP_PKEY& ca_key) {
  CVK_TRY_ASSIGN(Certificate cert, new_certificate(subject_key, common_name, 825));
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(&ca_cert)) != 1)
    return fail(openssl_error("cannot set certificate issuer"));
  CVK_TRY(add_extension(cert.get(), &ca_cert, NID_basic_constraints, "critical,CA:FALSE"));
  CVK_TRY(add_extension(cert.get(), &ca_cert, NID_key_usage, "critical,digitalSignature"));
  // Limits the certificate to authenticating a TLS client; issue_server_certificate sets
  // serverAuth here instead.
  CVK_TRY(add_extension(cert.get(), &ca_cert, NID_ext_key_usage, "clientAuth"));
  CVK_TRY(add_extension(cert.get(), &ca_cert, NID_subject_key_identifier, "hash"));
  CVK_TRY(add_extension(cert.get(), &ca_cert, NID_authority_key_identifier, "keyid:always"));
  CVK_TRY(sign_certificate(cert.get(), ca_key));
  return cert;
}

Result<Certificate> issue_server_certificate(const EVP_PKEY& subject_key, std::string_view subject_alt_names,
                                             const X509& ca_cert, const EVP_PKEY& ca_key) {
  CVK_TRY_ASSIGN(Certificate cert, new_certificate(subject_key, "localhost", k_server_certificate_days));
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(&ca_cert)) != 1)
    return fail(openssl_error("cannot set certificate issuer"));
  // A string_view need not end in a null byte, but add_extension takes a C string, so the names
  // are copied.
  std::string names(subject_alt_names);
  CVK_TRY(add_extension(cert.get(), &ca_cert, NID_basic_constraints, "critical,CA:FALSE"));
  CVK_TRY(add_extension(cert.get(), &ca_cert, NID_key_usage, "critical,digitalSignature"));
  CVK_TRY(add_extension(cert.get(), &ca_cert, NID_ext_key_usage, "serverAuth"));
  CVK_TRY(add_extension(cert.get(), &ca_cert, NID_subject_alt_name, names.c_str()));
  CVK_TRY(add_extension(cert.get(), &ca_cert, NID_subject_key_identifier, "hash"));
  CVK_TRY(add_extension(cert.get(), &ca_cert, NID_authority_key_identifier, "keyid:always"));
  CVK_TRY(sign_certificate(cert.get(), ca_key));
  return cert;
}

// X509_verify checks only the signature against the issuer's key, not names, extensions or the
// issuer's own validity. The start of validity is not looked at either.
bool certificate_fits(const X509& cert, const EVP_PKEY& key, const X509* issuer, int min_days_left) {
  auto* c = const_cast<X509*>(&cert);
  bool fits = X509_check_private_key(c, &key) == 1;
  if (fits && issuer != nullptr) {
    EVP_PKEY* issuer_key = X509_get0_pubkey(issuer);
    fits = issuer_key != nullptr && X509_verify(c, issuer_key) == 1;
  }
  if (fits) {
    // With 30 days the horizon is 2,592,000 seconds from now, and the certificate must end after
    // it; with 0 it must simply not have expired. X509_cmp_time returns 0 on an error, which
    // counts as not fitting.
    std::time_t horizon = std::time(nullptr) + static_cast<std::time_t>(min_days_left) * 24 * 3600;
    fits = X509_cmp_time(X509_get0_notAfter(c), &horizon) > 0;
  }
  ERR_clear_error();
  return fits;
}

Result<Pkey> read_private_key(std::string_view pem) {
  CVK_TRY_ASSIGN(Bio bio, memory_bio_from(pem));
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return fail(openssl_error("cannot read private key"));
  return key;
}

Result<std::string> certificate_pem(const X509& cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), const_cast<X509*>(&cert)) != 1)
    return fail(openssl_error("cannot write certificate"));
  return bio_text(bio.get());
}

// Reads only the first certificate in the text. For a chain that is the server's own, which
// load_tls_identity checks against the key while keeping the whole text.
Result<Certificate> read_certificate(std::string_view pem) {
  CVK_TRY_ASSIGN(Bio bio, memory_bio_from(pem));
  Certificate cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return fail(openssl_error("cannot read certificate"));
  return cert;
}

} // namespace cvk::devserver
