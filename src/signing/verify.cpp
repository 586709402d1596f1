/*
 * Checks a signature over a message against a public key text, whose form alone chooses the
 * scheme: an "ecdsa:" prefix leads to OpenSSL, Base64 of bytes starting with "Ed" to libsodium.
 * The message comes from a writer that pushes its bytes into a hashing sink, so it need not be
 * held whole. A signature that does not hold is a successful Result with a refused SignatureCheck;
 * an unusable key, a failing writer or a library failure is an error. The key is read first, so
 * that refusals can carry its id.
 */
#include "signing/verify.hpp"

#include "signing/minisign.hpp"
#include "util/files.hpp"
#include "util/handle.hpp"
#include "util/text.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sodium.h>

#include <array>
#include <cstdio>
#include <memory>

namespace cvk::signing {

namespace {

using PkeyPtr = Handle<EVP_PKEY, EVP_PKEY_free>;
using BioPtr = Handle<BIO, BIO_free>;
using MdCtxPtr = Handle<EVP_MD_CTX, EVP_MD_CTX_free>;
using EcdsaSigPtr = Handle<ECDSA_SIG, ECDSA_SIG_free>;
using BignumPtr = Handle<BIGNUM, BN_free>;

// Used both to recognise a key and to write one, so that verify_signature recognises what
// ecdsa_public_key_of returns.
constexpr std::string_view k_ecdsa_prefix = "ecdsa:";
constexpr std::string_view k_minisign_algorithm = "minisign Ed25519";
constexpr std::string_view k_ecdsa_algorithm = "ECDSA P-256";

// Leaves names_key at its default; verify_minisign sets it afterwards where the ids agree but a
// signature does not verify.
SignatureCheck refused(std::string key_id, std::string_view algorithm, std::string problem) {
  return SignatureCheck{false, std::move(key_id), std::string(algorithm), std::move(problem)};
}

// minisign shows a key id as the little-endian 64-bit number it holds, in upper-case hexadecimal.
std::string minisign_key_id(const unsigned char* id) {
  // Goes from the last byte to the first, so the last becomes the most significant: bytes 01 02 03
  // 04 05 06 07 08 give "0807060504030201".
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i)
    value = (value << 8) | id[i];
  // Sixteen digits and the terminating zero.
  char text[17];
  std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(value));
  return text;
}

// Cuts the first line off `text` and returns it without its line feed. Without a line feed the
// whole rest is the line, and an empty text gives an empty line: "a\nb" yields "a", then "b", then
// "" on each further call.
std::string_view line_of(std::string_view& text) {
  std::size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return line;
}

Result<SignatureCheck> verify_minisign(const MessageWriter& message, std::string_view signature,
                                       const std::string& key) {
  // The decoded key is two algorithm bytes, the key id and the Ed25519 key. The exact length is
  // required first because the pointers below use fixed offsets.
  if (key.size() != 2 + minisign::k_key_id_bytes + minisign::k_public_key_bytes || key.substr(0, 2) != "Ed") {
    return fail("the public key is not a minisign Ed25519 key");
  }
  // May be called repeatedly: libsodium returns 1 when it is already initialised, so only a
  // negative value is a failure.
  if (sodium_init() < 0) return fail("cannot initialise libsodium");
  const auto* key_bytes = reinterpret_cast<const unsigned char*>(key.data());
  const unsigned char* key_id = key_bytes + 2;
  const unsigned char* public_key = key_id + minisign::k_key_id_bytes;
  std::string id = minisign_key_id(key_id);

  auto file = minisign::base64_decode(signature);
  if (!file) return refused(id, k_minisign_algorithm, "the signature is not a minisign signature (not Base64)");
  // The line views below point into `file`, which must outlive them.
  std::string_view rest = *file;
  const std::string_view untrusted = line_of(rest);
  const std::string_view signature_line = line_of(rest);
  const std::string_view trusted = line_of(rest);
  const std::string_view global_line = line_of(rest);
  constexpr std::string_view k_trusted_prefix = "trusted comment: ";
  // A missing comment line comes back empty and fails its prefix test. One line feed after the
  // fourth line is accepted, as line_of consumes it; anything beyond that leaves `rest` non-empty
  // and is refused.
  if (!untrusted.starts_with("untrusted comment: ") || !trusted.starts_with(k_trusted_prefix) || !rest.empty()) {
    return refused(id, k_minisign_algorithm, "the signature is not a minisign signature file of four lines");
  }
  auto sig = minisign::base64_decode(signature_line);
  auto global = minisign::base64_decode(global_line);
  // Both lengths must be exact before any byte is read by offset; a missing fourth line decodes to
  // the wrong length or not at all and ends here.
  if (!sig || sig->size() != 2 + minisign::k_key_id_bytes + minisign::k_signature_bytes || !global ||
      global->size() != minisign::k_signature_bytes) {
    return refused(id, k_minisign_algorithm, "the signature is not a minisign signature (malformed lines)");
  }
  const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data());
  // The case matters: the key is marked "Ed", while a signature over the BLAKE2b prehash is marked
  // "ED". Only the prehash is computed below, so a signature over the message itself could not be
  // checked.
  if (sig->substr(0, 2) != "ED") {
    return refused(id, k_minisign_algorithm,
                   "the signature uses the algorithm \"" + sig->substr(0, 2) + "\", not the pre-hashed \"ED\"");
  }
  // Comparing ids before the message is written gives a wrong key its own explanation and saves
  // the hashing. The id is only a label; the proof is the signature check below.
  if (sodium_memcmp(sig_bytes + 2, key_id, minisign::k_key_id_bytes) != 0) {
    return refused(id, k_minisign_algorithm,
                   "the signature was made by key " + minisign_key_id(sig_bytes + 2) + ", not by key " + id);
  }
  const unsigned char* ed_signature = sig_bytes + 2 + minisign::k_key_id_bytes;
  minisign::PrehashSink hashing;
  // A writer that fails is an error, not a refusal, since nothing is then known about the
  // signature.
  CVK_TRY(message(hashing));
  const minisign::Prehash prehash = hashing.finish();
  if (crypto_sign_verify_detached(ed_signature, prehash.data(), prehash.size(), public_key) != 0) {
    SignatureCheck check = refused(id, k_minisign_algorithm, "signature does not match key " + id);
    check.names_key = true;
    return check;
  }
  // The second signature covers the first signature's bytes followed by the trusted comment
  // without its prefix: for "trusted comment: abc", 64 bytes and then "abc", 67 in all. This ties
  // the comment to this signature. The untrusted comment's text is covered by neither.
  std::string signed_comment(reinterpret_cast<const char*>(ed_signature), minisign::k_signature_bytes);
  signed_comment += trusted.substr(k_trusted_prefix.size());
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  public_key) != 0) {
    SignatureCheck check =
        refused(id, k_minisign_algorithm, "the trusted comment's signature does not match key " + id);
    check.names_key = true;
    return check;
  }
  return SignatureCheck{true, id, std::string(k_minisign_algorithm), {}, true};
}

// An ECDSA P-256 key from the body after "ecdsa:": PEM, or the Base64 of its DER SubjectPublicKeyInfo.
Result<PkeyPtr> read_ecdsa_key(std::string_view body) {
  PkeyPtr key;
  // The marker decides alone: a body that has it but does not parse as PEM is not tried as Base64.
  if (body.find("-----BEGIN") != std::string_view::npos) {
    BioPtr bio(BIO_new_mem_buf(body.data(), static_cast<int>(body.size())));
    if (bio) key.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  } else {
    auto der = minisign::base64_decode(trim_ascii(body));
    if (der) {
      // d2i_PUBKEY moves the pointer it is given past what it read, hence a separate variable.
      const auto* p = reinterpret_cast<const unsigned char*>(der->data());
      key.reset(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())));
    }
  }
  if (!key) return fail("the \"ecdsa:\" public key is neither PEM nor the Base64 of a DER SubjectPublicKeyInfo");
  char group[64] = {};
  std::size_t group_length = 0;
  // The type is asked first because only an EC key has a group to name. A P-384 key, for instance,
  // parses above but is refused here, as its group is "secp384r1".
  if (!EVP_PKEY_is_a(key.get(), "EC") ||
      EVP_PKEY_get_utf8_string_param(key.get(), "group", group, sizeof group, &group_length) != 1 ||
      std::string_view(group, group_length) != "prime256v1") {
    return fail("the \"ecdsa:\" public key is not a P-256 (prime256v1) key");
  }
  return key;
}

Result<std::string> spki_der(EVP_PKEY* key) {
  // Starting from null makes i2d_PUBKEY allocate the buffer, which is copied into the string and
  // then released with OPENSSL_free. The key stays the caller's.
  unsigned char* der = nullptr;
  int length = i2d_PUBKEY(key, &der);
  if (length <= 0) return fail("cannot encode the public key");
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return out;
}

// The id is the first 8 bytes of the SHA-256 of the DER as 16 upper-case digits, the same shape as
// a minisign id. Hashing the DER and not the given text makes the id the same whether the key came
// as PEM or as Base64.
std::string ecdsa_key_id(const std::string& der) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha256(), nullptr);
  return ascii_upper(hex_lower(std::string_view(reinterpret_cast<const char*>(digest), 8)));
}

// Feeds the message to an ECDSA verification as it is written.
class DigestVerifySink final : public ByteSink {
public:
  // The context is borrowed: it must already be through EVP_DigestVerifyInit, outlive the sink,
  // and be finalised only after the last write.
  explicit DigestVerifySink(EVP_MD_CTX* ctx) : m_ctx(ctx) {}
  Status write(std::string_view bytes) override {
    if (EVP_DigestVerifyUpdate(m_ctx, bytes.data(), bytes.size()) != 1)
      return fail("cannot run the ECDSA verification");
    return {};
  }

private:
  EVP_MD_CTX* m_ctx;
};

Result<SignatureCheck> verify_ecdsa(const MessageWriter& message, std::string_view signature, std::string_view body) {
  CVK_TRY_ASSIGN(PkeyPtr key, read_ecdsa_key(body));
  CVK_TRY_ASSIGN(std::string der, spki_der(key.get()));
  std::string id = ecdsa_key_id(der);
  // Must come before the split below: substr(64) throws on a text shorter than 64, and BN_hex2bn
  // stops quietly at the first character that is not a digit.
  if (!is_ecdsa_signature_text(signature)) {
    return refused(id, k_ecdsa_algorithm, "the signature is not r and s in 128 lowercase hexadecimal digits");
  }
  BIGNUM* r = nullptr;
  BIGNUM* s = nullptr;
  // Copied into strings because BN_hex2bn needs a terminating zero, which a view into the
  // signature does not have.
  const std::string r_hex(signature.substr(0, 64));
  const std::string s_hex(signature.substr(64));
  BN_hex2bn(&r, r_hex.c_str());
  BignumPtr r_owner(r);
  BN_hex2bn(&s, s_hex.c_str());
  BignumPtr s_owner(s);
  EcdsaSigPtr sig(ECDSA_SIG_new());
  // ECDSA_SIG_set0 takes over r and s only when it succeeds, so it comes last in the condition and
  // the owners let go after it. Releasing earlier would leak both numbers on failure; not
  // releasing would free them twice.
  if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    return fail("cannot read the ECDSA signature");
  }
  (void)r_owner.release();
  (void)s_owner.release();
  unsigned char* sig_der = nullptr;
  // OpenSSL verifies the DER form, not r and s side by side. Its length varies, because leading
  // zero bytes are dropped and a zero is put before a high top bit: at most 72 bytes for P-256.
  int sig_length = i2d_ECDSA_SIG(sig.get(), &sig_der);
  if (sig_length <= 0) return fail("cannot encode the ECDSA signature");
  struct OpensslFree {
    void operator()(unsigned char* p) const { OPENSSL_free(p); }
  };
  // Frees the DER buffer on each return below, including a failing writer.
  std::unique_ptr<unsigned char, OpensslFree> sig_owner(sig_der);

  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
    return fail("cannot set up an ECDSA verification");
  }
  DigestVerifySink sink(ctx.get());
  CVK_TRY(message(sink));
  // Gives 1 for a match, 0 for a mismatch and possibly a negative value for other failures;
  // everything but 1 is a refusal.
  const int verified = EVP_DigestVerifyFinal(ctx.get(), sig_der, static_cast<std::size_t>(sig_length));
  if (verified != 1) return refused(id, k_ecdsa_algorithm, "signature does not match key " + id);
  return SignatureCheck{true, id, std::string(k_ecdsa_algorithm), {}};
}

} // namespace

// Each half is a 32-byte number padded with zeros to 64 digits. Upper-case digits are refused, so
// a given r and s have just one accepted spelling.
bool is_ecdsa_signature_text(std::string_view signature) {
  return signature.size() == 128 && signature.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

Result<SignatureCheck> verify_signature(std::string_view text, std::string_view signature,
                                        std::string_view public_key) {
  // The lambda holds only a view of `text`, which is enough because the writer runs before this
  // call returns.
  return verify_signature([text](ByteSink& sink) { return sink.write(text); }, signature, public_key);
}

Result<SignatureCheck> verify_signature(const MessageWriter& message, std::string_view signature,
                                        std::string_view public_key) {
  if (public_key.starts_with(k_ecdsa_prefix))
    return verify_ecdsa(message, signature, public_key.substr(k_ecdsa_prefix.size()));
  auto minisign_key = minisign::base64_decode(trim_ascii(public_key));
  // Bytes that start with "Ed" but have the wrong length still go to verify_minisign, which
  // reports them; other content falls through to the general error.
  if (minisign_key && minisign_key->starts_with("Ed")) return verify_minisign(message, signature, *minisign_key);
  return fail("the public key is neither a minisign key nor an \"ecdsa:\" P-256 key: a signature cannot be "
              "verified with it");
}

Result<std::string> ecdsa_public_key_of(const std::filesystem::path& key_path) {
  // The private key's PEM text, in memory that is wiped afterwards (OpenSSL wipes its own copy).
  CVK_TRY_ASSIGN(const SecretBytes pem, read_secret_file(key_path));
  // The BIO reads straight from `pem` without copying, so `pem` must live until the key has been
  // parsed.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return fail("the key file " + debug_quoted(lossy_path(key_path)) + " holds no PEM private key");
  // Only the public half of the private key is encoded, as a SubjectPublicKeyInfo, the form
  // read_ecdsa_key expects after the prefix.
  CVK_TRY_ASSIGN(std::string der, spki_der(key.get()));
  return std::string(k_ecdsa_prefix) + minisign::base64_encode(der);
}

} // namespace cvk::signing
