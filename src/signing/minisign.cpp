/*
 * Reads, opens and writes minisign key files and produces pre-hashed signature texts, with
 * libsodium doing the cryptography. A key file goes through parse_secret_key_file into an
 * EncryptedKey, then through decrypt_secret_key or open_clear_key into a KeyPair, which the
 * signing and text functions take. secret_key_file_text is the reverse path and relies on the same
 * stream derivation and checksum, so a change to either must fit both directions. Messages are
 * reduced to a 64-byte digest by PrehashSink before anything is signed.
 */
#include "signing/minisign.hpp"

#include <sodium.h>

#include <cstring>

namespace cvk::signing {

namespace minisign {

namespace {

constexpr std::string_view k_sig_alg = "Ed";
// Differs from k_sig_alg only in case: key files and public keys carry "Ed", while the signature
// line carries "ED" to say that the digest was signed instead of the message.
constexpr std::string_view k_sig_alg_prehashed = "ED";
constexpr std::string_view k_kdf_alg = "Sc";
// The length is explicit because a view built from the bare literal would stop at the first zero
// byte and be empty, and so never equal a two-byte field.
constexpr std::string_view k_kdf_none{"\0\0", 2};
constexpr std::string_view k_chk_alg = "B2";
constexpr std::string_view k_comment_prefix = "untrusted comment: ";
constexpr std::string_view k_trusted_comment_prefix = "trusted comment: ";
constexpr std::string_view k_secret_key_comment = "rsign encrypted secret key";
// Larger limits would let a planted key file make the key derivation take all memory.
constexpr std::uint64_t k_memlimit_max = 1073741824;

// sig_alg, kdf_alg, chk_alg, salt, opslimit, memlimit, encrypted part.
constexpr std::size_t k_secret_key_file_bytes = 2 + 2 + 2 + k_salt_bytes + 8 + 8 + k_encrypted_bytes;

// sodium_init returns 1 when the library is already initialised, so only a negative result is an
// error and every entry point may call this again.
Status ensure_sodium() {
  if (sodium_init() < 0) return fail("cannot initialise libsodium");
  return {};
}

void append(std::string& out, const unsigned char* data, std::size_t size) {
  out.append(reinterpret_cast<const char*>(data), size);
}

// Fixes the byte order whatever the host's is: 1048576 (0x100000) is written as 00 00 10 00 00 00
// 00 00.
void append_u64_le(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i)
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Starts at the most significant byte, p[7], and shifts each one up as the next comes in, undoing
// append_u64_le. The caller must have 8 readable bytes at p.
std::uint64_t read_u64_le(const unsigned char* p) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i)
    value = (value << 8) | p[i];
  return value;
}

// BLAKE2b-256 over sig_alg || key id || secret key: what lets decryption detect a wrong password.
std::array<unsigned char, k_checksum_bytes> key_checksum(const KeyPair& key) {
  std::array<unsigned char, k_checksum_bytes> checksum{};
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, checksum.size());
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(k_sig_alg.data()), k_sig_alg.size());
  crypto_generichash_update(&state, key.key_id.data(), key.key_id.size());
  crypto_generichash_update(&state, key.secret_key.data(), key.secret_key.size());
  crypto_generichash_final(&state, checksum.data(), checksum.size());
  // The hash state has absorbed the secret key, so it is wiped like the key itself.
  sodium_memzero(&state, sizeof state);
  return checksum;
}

// The scrypt stream that the encrypted part is XORed with.
Result<SecretBytes> derive_stream(const std::array<unsigned char, k_salt_bytes>& salt, std::uint64_t opslimit,
                                  std::uint64_t memlimit, const SecretBytes& password) {
  // Checked before any allocation, as the limit comes from the key file when decrypting. It also
  // keeps the later cast to size_t from cutting the value short on a 32-bit platform.
  if (memlimit > k_memlimit_max) return fail("key derivation memory limit too large");
  SecretBytes stream(k_encrypted_bytes);
  // The empty password has no buffer, but the library wants a pointer all the same.
  const char* password_bytes = password.empty() ? "" : reinterpret_cast<const char*>(password.data());
  // The result depends on nothing but password, salt and the two limits, so decrypting with the
  // stored values gives back the very stream that encrypted the key.
  if (crypto_pwhash_scryptsalsa208sha256(stream.data(), stream.size(), password_bytes, password.size(), salt.data(),
                                         static_cast<unsigned long long>(opslimit),
                                         static_cast<std::size_t>(memlimit)) != 0) {
    return fail("key derivation failed");
  }
  return stream;
}

} // namespace

std::string base64_encode(std::string_view bytes) {
  const int variant = sodium_base64_VARIANT_ORIGINAL;
  // The library's length counts the terminating NUL: 3 input bytes give 5 here and 4 characters
  // after the resize, and empty input gives 1 and then an empty string.
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    variant);
  out.resize(out.size() - 1); // the terminating NUL
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  // Rounded up so that a text whose length is no multiple of 4 still has room. The 212 characters
  // of a key line get 162 bytes, of which 158 are used.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // With an end pointer given, the decoder stops at the first character it can't use and may still
  // report success, so the end has to be compared with the end of the text to reject trailing
  // characters.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return fail("invalid Base64 encoding");
  }
  out.resize(length);
  return out;
}

// Nothing is computed on the curve: the public key is copied out of the second half of the 64-byte
// secret key.
std::array<unsigned char, k_public_key_bytes> KeyPair::public_key() const {
  std::array<unsigned char, k_public_key_bytes> pk{};
  crypto_sign_ed25519_sk_to_pk(pk.data(), secret_key.data());
  return pk;
}

KeyPair generate_key_pair() {
  (void)ensure_sodium();
  KeyPair key;
  randombytes_buf(key.key_id.data(), key.key_id.size());
  SecretBytes seed(crypto_sign_SEEDBYTES);
  randombytes_buf(seed.data(), seed.size());
  std::array<unsigned char, k_public_key_bytes> pk{};
  // The separate public key is dropped because the call also stores it behind the seed in
  // secret_key.
  crypto_sign_seed_keypair(pk.data(), key.secret_key.data(), seed.data());
  return key;
}

// sodium_memzero is used since a plain memset on an object about to die may be optimised away.
EncryptedKey::~EncryptedKey() { sodium_memzero(encrypted.data(), encrypted.size()); }

Result<EncryptedKey> parse_secret_key_file(std::string_view text) {
  // The first line is the untrusted comment; the second carries the key.
  std::size_t first_end = text.find('\n');
  if (first_end == std::string_view::npos) return fail("secret key file has no key line");
  std::string_view line = text.substr(first_end + 1);
  line = line.substr(0, line.find('\n'));
  // Accepts files with CRLF line ends, as the strict decoder would refuse the carriage return.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto decoded = base64_decode(line);
  if (!decoded) return fail_wrapped("secret key line is not valid Base64", decoded.error());
  SecretBytes raw(*decoded);
  // Wiped before the length check, so that no early return below leaves the decoded key behind in
  // an ordinary string.
  sodium_memzero(decoded->data(), decoded->size());
  // This one check keeps every read below in bounds: 6 bytes of tags, salt at 6, opslimit at 38,
  // memlimit at 46 and the encrypted part from 54 to 158.
  if (raw.size() != k_secret_key_file_bytes) return fail("secret key has an unexpected length");
  const unsigned char* p = raw.data();
  // Each call moves p on, so the calls must stay in file order, and a field may be read only once.
  // That is why kdf is kept in a variable.
  auto field = [&](std::size_t n) {
    std::string_view f(reinterpret_cast<const char*>(p), n);
    p += n;
    return f;
  };
  if (field(2) != k_sig_alg) return fail("unsupported signature algorithm in secret key");
  const std::string_view kdf = field(2);
  if (kdf != k_kdf_alg && kdf != k_kdf_none) return fail("unsupported key derivation algorithm in secret key");
  if (field(2) != k_chk_alg) return fail("unsupported checksum algorithm in secret key");
  EncryptedKey key;
  key.kdf = kdf == k_kdf_none ? KeyDerivation::none : KeyDerivation::scrypt;
  std::memcpy(key.salt.data(), p, key.salt.size());
  p += key.salt.size();
  key.opslimit = read_u64_le(p);
  p += 8;
  key.memlimit = read_u64_le(p);
  p += 8;
  std::memcpy(key.encrypted.data(), p, key.encrypted.size());
  return key;
}

// XORs the derived stream with the stored bytes, which yields key id at 0, secret key at 8 and
// checksum at 72. The checksum is the only sign of success, so a damaged encrypted part is
// reported as a wrong password too.
Result<KeyPair> decrypt_secret_key(const EncryptedKey& encrypted, const SecretBytes& password) {
  if (!needs_password(encrypted)) return open_clear_key(encrypted);
  CVK_TRY(ensure_sodium());
  CVK_TRY_ASSIGN(SecretBytes stream, derive_stream(encrypted.salt, encrypted.opslimit, encrypted.memlimit, password));
  for (std::size_t i = 0; i < stream.size(); ++i)
    stream.data()[i] ^= encrypted.encrypted[i];
  KeyPair key;
  const unsigned char* p = stream.data();
  std::memcpy(key.key_id.data(), p, k_key_id_bytes);
  std::memcpy(key.secret_key.data(), p + k_key_id_bytes, k_secret_key_bytes);
  auto checksum = key_checksum(key);
  if (sodium_memcmp(checksum.data(), p + k_key_id_bytes + k_secret_key_bytes, checksum.size()) != 0) {
    return fail("Wrong password for that key");
  }
  return key;
}

Result<KeyPair> open_clear_key(const EncryptedKey& stored) {
  CVK_TRY(ensure_sodium());
  const auto damaged = [](std::string_view reason) {
    return fail_wrapped("the secret key file is damaged", Error(std::string(reason)));
  };
  KeyPair key;
  const unsigned char* p = stored.encrypted.data();
  std::memcpy(key.key_id.data(), p, k_key_id_bytes);
  std::memcpy(key.secret_key.data(), p + k_key_id_bytes, k_secret_key_bytes);
  // minisign stores no checksum (all zeros) for a key it writes without a password; another writer may.
  const unsigned char* stored_checksum = p + k_key_id_bytes + k_secret_key_bytes;
  // An all-zero checksum counts as absent and skips the comparison; the key then rests on the
  // public-half test below.
  if (!sodium_is_zero(stored_checksum, k_checksum_bytes) &&
      sodium_memcmp(key_checksum(key).data(), stored_checksum, k_checksum_bytes) != 0) {
    return damaged("its checksum does not match the key");
  }
  // Without a password's checksum, the public half derived again from the seed shows that the key is whole.
  std::array<unsigned char, k_public_key_bytes> derived{};
  SecretBytes again(k_secret_key_bytes);
  // Reads just the first 32 bytes of secret_key, the seed. The full secret key it writes to again
  // is not needed, but the call requires a place for it.
  crypto_sign_seed_keypair(derived.data(), again.data(), key.secret_key.data());
  if (sodium_memcmp(derived.data(), key.secret_key.data() + crypto_sign_SEEDBYTES, derived.size()) != 0) {
    return damaged("its public half does not belong to its secret part");
  }
  return key;
}

Result<std::string> secret_key_file_text(const KeyPair& key, const SecretBytes& password) {
  CVK_TRY(ensure_sodium());
  std::array<unsigned char, k_salt_bytes> salt{};
  // A new salt for each file gives a new stream. Reusing one under the same password would let two
  // files be XORed together to cancel the encryption.
  randombytes_buf(salt.data(), salt.size());
  CVK_TRY_ASSIGN(SecretBytes stream, derive_stream(salt, k_opslimit, k_memlimit, password));
  auto checksum = key_checksum(key);
  // The cursor s runs on through all three loops, 8 + 64 + 32 = 104 bytes, turning the stream into
  // the encrypted part in place. The order must match the offsets in decrypt_secret_key.
  unsigned char* s = stream.data();
  for (std::size_t i = 0; i < k_key_id_bytes; ++i)
    *s++ ^= key.key_id[i];
  for (std::size_t i = 0; i < k_secret_key_bytes; ++i)
    *s++ ^= key.secret_key.data()[i];
  for (std::size_t i = 0; i < k_checksum_bytes; ++i)
    *s++ ^= checksum[i];
  std::string raw;
  raw.reserve(k_secret_key_file_bytes);
  raw.append(k_sig_alg);
  // Written for an empty password as well, so such a file still goes through scrypt when opened
  // and needs_password is true for it.
  raw.append(k_kdf_alg);
  raw.append(k_chk_alg);
  append(raw, salt.data(), salt.size());
  append_u64_le(raw, k_opslimit);
  append_u64_le(raw, k_memlimit);
  append(raw, stream.data(), stream.size());
  return std::string(k_comment_prefix) + std::string(k_secret_key_comment) + "\n" + base64_encode(raw) + "\n";
}

// The 2 + 8 + 32 = 42 bytes encode to 56 characters without padding. The key id is the same one
// that the signature line carries, which lets a verifier pair the two.
std::string public_key_text(const KeyPair& key) {
  std::string raw(k_sig_alg);
  append(raw, key.key_id.data(), key.key_id.size());
  auto pk = key.public_key();
  append(raw, pk.data(), pk.size());
  return base64_encode(raw);
}

struct PrehashSink::State {
  crypto_generichash_state hash;
};

PrehashSink::PrehashSink() : m_state(std::make_unique<State>()) {
  (void)ensure_sodium(); // picks the fastest implementation; the portable one serves without it
  // The digest length is part of the BLAKE2b parameters, so it must equal the size given to the
  // final call in finish.
  crypto_generichash_init(&m_state->hash, nullptr, 0, std::tuple_size_v<Prehash>);
}

// Defined here, where State is complete, because unique_ptr can't delete an incomplete type.
PrehashSink::~PrehashSink() = default;

// Piece boundaries don't affect the digest: "ab" then "c" gives the same as "abc".
Status PrehashSink::write(std::string_view bytes) {
  crypto_generichash_update(&m_state->hash, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return {};
}

// Finalising closes the hash state, so call this once, after the last write.
Prehash PrehashSink::finish() {
  Prehash digest{};
  crypto_generichash_final(&m_state->hash, digest.data(), digest.size());
  return digest;
}

Result<std::string> signature_file_text(const KeyPair& key, std::string_view message,
                                        std::string_view untrusted_comment, std::string_view trusted_comment) {
  PrehashSink prehash;
  CVK_TRY(prehash.write(message));
  return signature_file_text(key, prehash.finish(), untrusted_comment, trusted_comment);
}

Result<std::string> signature_file_text(const KeyPair& key, const Prehash& prehash, std::string_view untrusted_comment,
                                        std::string_view trusted_comment) {
  CVK_TRY(ensure_sodium());
  std::array<unsigned char, k_signature_bytes> signature{};
  // The 64 digest bytes are signed as an ordinary Ed25519 message. The length output may be null
  // since a signature is always 64 bytes.
  if (crypto_sign_detached(signature.data(), nullptr, prehash.data(), prehash.size(), key.secret_key.data()) != 0) {
    return fail("Ed25519 signing failed");
  }
  // The global signature binds the trusted comment to the signature.
  std::string signed_comment;
  append(signed_comment, signature.data(), signature.size());
  // Only the comment's own text is signed, without its prefix or line end. The untrusted comment
  // is covered by neither signature.
  signed_comment.append(trusted_comment);
  std::array<unsigned char, k_signature_bytes> global{};
  if (crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(signed_comment.data()),
                           signed_comment.size(), key.secret_key.data()) != 0) {
    return fail("Ed25519 signing failed");
  }
  std::string sig_line(k_sig_alg_prehashed);
  append(sig_line, key.key_id.data(), key.key_id.size());
  append(sig_line, signature.data(), signature.size());
  std::string text;
  // The format is read line by line, so both comments must be free of line breaks. The signature
  // line holds 2 + 8 + 64 = 74 bytes, or 100 characters, and the global signature 88.
  text.append(k_comment_prefix).append(untrusted_comment).append("\n");
  text.append(base64_encode(sig_line)).append("\n");
  text.append(k_trusted_comment_prefix).append(trusted_comment).append("\n");
  text.append(base64_encode({reinterpret_cast<const char*>(global.data()), global.size()})).append("\n");
  return text;
}

} // namespace minisign

} // namespace cvk::signing
