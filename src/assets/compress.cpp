#include "assets/compress.hpp"

#include "assets/naming.hpp"

#include "util/files.hpp"
#include "util/progress.hpp"
#include "util/text.hpp"

#include <openssl/evp.h>
#include <zstd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <thread>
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

// Sizes of the chunks handed between the reading, compressing and writing threads, and how many of each
// exist: memory stays fixed whatever the asset's size. The frame does not depend on how the input is cut into
// chunks, since every chunk goes to the compressor in "continue" mode and only an empty end call closes it.
constexpr std::size_t k_chunk_size = 1024 * 1024;
constexpr std::size_t k_chunks_per_stage = 3;
constexpr std::size_t k_hash_read_size = 256 * 1024;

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

struct Chunk {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
  std::optional<Error> error; // a failed read, in place of data
};

// A hand-over point between two threads. Closing it wakes every waiter; what was pushed before can still be
// popped.
class Channel {
public:
  void push(Chunk chunk) {
    {
      std::lock_guard lock(m_mutex);
      m_queue.push_back(std::move(chunk));
    }
    m_ready.notify_one();
  }

  std::optional<Chunk> pop() {
    std::unique_lock lock(m_mutex);
    m_ready.wait(lock, [&] { return !m_queue.empty() || m_closed; });
    if (m_queue.empty()) return std::nullopt;
    Chunk chunk = std::move(m_queue.front());
    m_queue.pop_front();
    return chunk;
  }

  void close() {
    {
      std::lock_guard lock(m_mutex);
      m_closed = true;
    }
    m_ready.notify_all();
  }

private:
  std::mutex m_mutex;
  std::condition_variable m_ready;
  std::deque<Chunk> m_queue;
  bool m_closed = false;
};

void fill_with_chunks(Channel& channel) {
  for (std::size_t i = 0; i < k_chunks_per_stage; ++i) {
    channel.push(Chunk{std::make_unique_for_overwrite<char[]>(k_chunk_size), 0, std::nullopt});
  }
}

// Reads the asset into chunks until a read returns nothing or fails.
void read_stage(int fd, Channel& free_chunks, Channel& filled, Progress* progress) {
  for (;;) {
    std::optional<Chunk> chunk = free_chunks.pop();
    if (!chunk) return;
    Result<std::size_t> got = read_some(fd, chunk->data.get(), k_chunk_size);
    if (!got) {
      chunk->size = 0;
      chunk->error = got.error();
    } else {
      chunk->size = *got;
      if (progress != nullptr) progress->advance(*got);
    }
    const bool last = !got || *got == 0;
    filled.push(std::move(*chunk));
    if (last) return;
  }
}

// Hashes and writes compressed chunks in order: the digest covers exactly the bytes written. After a failure
// the remaining chunks are only given back.
void write_stage(int fd, Sha256& sha, Channel& filled, Channel& free_chunks, std::optional<Error>& failure,
                 std::atomic<bool>& failed) {
  for (;;) {
    std::optional<Chunk> chunk = filled.pop();
    if (!chunk) return;
    if (!failed.load(std::memory_order_relaxed)) {
      Status done = write_all(fd, std::string_view(chunk->data.get(), chunk->size));
      if (done) done = sha.update(chunk->data.get(), chunk->size);
      if (!done) {
        failure = done.error();
        failed.store(true, std::memory_order_release);
      }
    }
    chunk->size = 0;
    free_chunks.push(std::move(*chunk));
  }
}

Status same_file_guard(int input, int output, const std::filesystem::path& payload) {
  struct stat in_stat{};
  struct stat out_stat{};
  if (::fstat(input, &in_stat) != 0 || ::fstat(output, &out_stat) != 0) return fail(last_system_error());
  if (in_stat.st_dev == out_stat.st_dev && in_stat.st_ino == out_stat.st_ino) {
    return fail("the payload path " + debug_quoted(lossy_path(payload)) + " is the asset itself");
  }
  return {};
}

// Reading and writing (with hashing) run on threads of their own, so that they overlap with compression; the
// compressor itself is one plain single-threaded context, and its frame is the same as without the threads.
Status run_pipeline(ZSTD_CCtx* cctx, int input, int output, Sha256& sha, Progress* progress) {
  Channel free_in, filled_in, free_out, filled_out;
  fill_with_chunks(free_in);
  fill_with_chunks(free_out);
  std::optional<Error> write_failure;
  std::atomic<bool> write_failed{false};

  std::jthread reader(read_stage, input, std::ref(free_in), std::ref(filled_in), progress);
  std::jthread writer(write_stage, output, std::ref(sha), std::ref(filled_out), std::ref(free_out),
                      std::ref(write_failure), std::ref(write_failed));
  // Declared after the threads, so it runs first on every way out: the closed channels let both threads end
  // before they are joined.
  struct CloseAll {
    Channel& a;
    Channel& b;
    ~CloseAll() {
      a.close();
      b.close();
    }
  } close_all{free_in, filled_out};

  std::optional<Chunk> out = free_out.pop();
  // Hands the output chunk on once it cannot hold another whole compressed block; false when the writer
  // has given up.
  auto hand_on_when_full = [&]() -> bool {
    if (k_chunk_size - out->size >= ZSTD_CStreamOutSize()) return true;
    filled_out.push(std::move(*out));
    out = free_out.pop();
    return out.has_value() && !write_failed.load(std::memory_order_acquire);
  };
  auto finish_writer = [&]() -> Status {
    filled_out.close();
    writer.join();
    if (write_failure) return fail(*write_failure);
    return {};
  };

  for (;;) {
    std::optional<Chunk> in = filled_in.pop();
    if (!in) return fail("the reader stopped unexpectedly");
    if (in->error) return fail(*in->error);
    if (in->size == 0) break;
    ZSTD_inBuffer src{in->data.get(), in->size, 0};
    while (src.pos < src.size) {
      ZSTD_outBuffer dst{out->data.get(), k_chunk_size, out->size};
      std::size_t r = ZSTD_compressStream2(cctx, &dst, &src, ZSTD_e_continue);
      if (ZSTD_isError(r)) return zstd_error(r);
      out->size = dst.pos;
      if (!hand_on_when_full()) return finish_writer();
    }
    in->size = 0;
    free_in.push(std::move(*in));
  }
  for (;;) {
    ZSTD_inBuffer src{nullptr, 0, 0};
    ZSTD_outBuffer dst{out->data.get(), k_chunk_size, out->size};
    std::size_t remaining = ZSTD_compressStream2(cctx, &dst, &src, ZSTD_e_end);
    if (ZSTD_isError(remaining)) return zstd_error(remaining);
    const bool produced = dst.pos > out->size;
    out->size = dst.pos;
    if (remaining == 0) break;
    if (!produced) return fail("incomplete frame");
    if (!hand_on_when_full()) return finish_writer();
  }
  if (out->size > 0) filled_out.push(std::move(*out));
  return finish_writer();
}

} // namespace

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
  {
    // Only the reading thread advances it; the line is erased before the result line is printed.
    struct stat info {};
    const auto total = ::fstat(input.get(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    Progress progress("Compressing " + lossy_path(asset.filename()), total);
    CVK_TRY(run_pipeline(cctx.get(), input.get(), output.get(), sha, &progress));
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
  std::vector<char> buffer(k_hash_read_size);
  for (;;) {
    CVK_TRY_ASSIGN(std::size_t got, read_some(input.get(), buffer.data(), buffer.size()));
    if (got == 0) break;
    CVK_TRY(sha.update(buffer.data(), got));
  }
  return sha.finish_hex();
}

} // namespace cvk::assets
