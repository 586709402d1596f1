#include "assets/compress.hpp"

#include "util/files.hpp"
#include "util/text.hpp"

#include <openssl/evp.h>
#include <zstd.h>

#include <array>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <vector>

namespace cvk::assets {
namespace {

struct CctxDeleter {
  void operator()(ZSTD_CCtx* cctx) const { ZSTD_freeCCtx(cctx); }
};
using CctxPtr = std::unique_ptr<ZSTD_CCtx, CctxDeleter>;

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

// Reads of this size keep the system calls few; the compressor consumes input in blocks of 128 KiB, and the
// frame does not depend on how the input is cut into chunks as long as every chunk goes in "continue" mode.
constexpr std::size_t k_read_size = 256 * 1024;

class Sha256 {
public:
  static Result<Sha256> create() {
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return fail("SHA-256 is not available");
    return Sha256(std::move(ctx));
  }

  Status update(const void* data, std::size_t size) {
    if (EVP_DigestUpdate(m_ctx.get(), data, size) != 1) return fail("SHA-256 digest update failed");
    return {};
  }

  Result<std::string> finish_hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(m_ctx.get(), digest.data(), &length) != 1) return fail("SHA-256 digest failed");
    static constexpr char k_hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
      text.push_back(k_hex[digest[i] >> 4]);
      text.push_back(k_hex[digest[i] & 0x0F]);
    }
    return text;
  }

private:
  explicit Sha256(MdCtxPtr ctx) : m_ctx(std::move(ctx)) {}
  MdCtxPtr m_ctx;
};

std::unexpected<Error> zstd_error(std::size_t code) { return fail(ZSTD_getErrorName(code)); }

// Writes payload bytes to the output and feeds exactly the bytes written to the digest.
class HashingWriter {
public:
  HashingWriter(int fd, Sha256& sha) : m_fd(fd), m_sha(sha) {}

  Status write(const char* data, std::size_t size) {
    CVK_TRY(write_all(m_fd, std::string_view(data, size)));
    return m_sha.update(data, size);
  }

private:
  int m_fd;
  Sha256& m_sha;
};

Status same_file_guard(int input, int output, const std::filesystem::path& payload) {
  struct stat in_stat{};
  struct stat out_stat{};
  if (::fstat(input, &in_stat) != 0 || ::fstat(output, &out_stat) != 0) return fail(last_system_error());
  if (in_stat.st_dev == out_stat.st_dev && in_stat.st_ino == out_stat.st_ino) {
    return fail("the payload path " + debug_quoted(lossy_path(payload)) + " is the asset itself");
  }
  return {};
}

} // namespace

std::filesystem::path compressed_payload_path(const std::filesystem::path& asset) {
  std::filesystem::path payload = asset;
  payload.replace_filename(lossy_path(asset.filename()) + ".corvanezstd");
  return payload;
}

Result<std::string> compress_payload(const std::filesystem::path& asset) {
  const std::filesystem::path payload = compressed_payload_path(asset);
  CVK_TRY_ASSIGN(Fd input, open_file(asset, O_RDONLY));
  // Truncate only after making sure the payload is not the asset under another name (a link), which a
  // plain O_TRUNC would have emptied.
  CVK_TRY_ASSIGN(Fd output, open_file(payload, O_WRONLY | O_CREAT));
  CVK_TRY(same_file_guard(input.get(), output.get(), payload));
  if (::ftruncate(output.get(), 0) != 0) return fail(last_system_error());

  CctxPtr cctx(ZSTD_createCCtx());
  if (!cctx) return fail("Allocation error : not enough memory");
  if (std::size_t r = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, 0); ZSTD_isError(r)) {
    return zstd_error(r);
  }
  if (std::size_t r = ZSTD_CCtx_loadDictionary(cctx.get(), nullptr, 0); ZSTD_isError(r)) return zstd_error(r);

  CVK_TRY_ASSIGN(Sha256 sha, Sha256::create());
  HashingWriter writer(output.get(), sha);
  // With room for a whole compressed block the library writes straight into this buffer.
  std::vector<char> in_buffer(k_read_size);
  std::vector<char> out_buffer(ZSTD_CStreamOutSize());

  for (;;) {
    CVK_TRY_ASSIGN(std::size_t got, read_some(input.get(), in_buffer.data(), in_buffer.size()));
    if (got == 0) break;
    ZSTD_inBuffer in{in_buffer.data(), got, 0};
    while (in.pos < in.size) {
      ZSTD_outBuffer out{out_buffer.data(), out_buffer.size(), 0};
      std::size_t r = ZSTD_compressStream2(cctx.get(), &out, &in, ZSTD_e_continue);
      if (ZSTD_isError(r)) return zstd_error(r);
      if (out.pos > 0) CVK_TRY(writer.write(out_buffer.data(), out.pos));
    }
  }
  for (;;) {
    ZSTD_inBuffer in{nullptr, 0, 0};
    ZSTD_outBuffer out{out_buffer.data(), out_buffer.size(), 0};
    std::size_t remaining = ZSTD_compressStream2(cctx.get(), &out, &in, ZSTD_e_end);
    if (ZSTD_isError(remaining)) return zstd_error(remaining);
    if (out.pos > 0) CVK_TRY(writer.write(out_buffer.data(), out.pos));
    if (remaining == 0) break;
    if (out.pos == 0) return fail("incomplete frame");
  }
  CVK_TRY(output.close());
  CVK_TRY_ASSIGN(std::string hash, sha.finish_hex());
  print_line("Processed file " + lossy_path(asset));
  return hash;
}

Result<std::string> hash_payload(const std::filesystem::path& asset) {
  CVK_TRY_ASSIGN(std::string hash, sha256_file_hex(asset));
  print_line("Processed file " + lossy_path(asset));
  return hash;
}

Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
  CVK_TRY_ASSIGN(Fd input, open_file(path, O_RDONLY));
  CVK_TRY_ASSIGN(Sha256 sha, Sha256::create());
  std::vector<char> buffer(k_read_size);
  for (;;) {
    CVK_TRY_ASSIGN(std::size_t got, read_some(input.get(), buffer.data(), buffer.size()));
    if (got == 0) break;
    CVK_TRY(sha.update(buffer.data(), got));
  }
  return sha.finish_hex();
}

} // namespace cvk::assets
