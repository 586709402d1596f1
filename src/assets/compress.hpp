#pragma once

#include "assets/sha256.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/reporter.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <sys/types.h>

struct ZSTD_CCtx_s;

namespace cvk {
class BufferRing;
class Progress;
} // namespace cvk

namespace cvk::assets {

struct Source;

// Assets of at least this size are compressed by the zstd library's own worker threads. The frame is then cut
// into jobs of a fixed size that do not depend on how many threads run them, so the payload is the same on any
// machine; smaller assets get the plain single-threaded frame.
inline constexpr std::uint64_t k_large_asset_size = std::uint64_t{16} << 20;

struct CctxFree {
  void operator()(ZSTD_CCtx_s* cctx) const;
};
using CctxPtr = std::unique_ptr<ZSTD_CCtx_s, CctxFree>;

// The multi-threaded context for large assets, shared by the compressors of one run. It serves one large asset
// at a time, so its memory is paid once however many compressors there are.
class LargeAssetContext {
public:
  // Prepare a context whose large assets are compressed by `threads` library workers (at least 1).
  explicit LargeAssetContext(unsigned threads) : m_threads(threads < 1 ? 1 : threads) {}

private:
  friend class Compressor;
  unsigned m_threads;
  std::mutex m_mutex;
  CctxPtr m_cctx;               // made on first use
  std::unique_ptr<char[]> m_in; // the buffers of the one-thread stream, of the sizes the library suggests
  std::unique_ptr<char[]> m_out;
};

enum class ShowProgress {
  no,
  yes, // a progress line on a terminal while a large asset is compressed
};

// The compression state of one thread: a zstd context, the read and write buffers and a SHA-256 context, made
// once and reset between payloads. The context and buffers for small assets are made when the first one comes:
// a run of large assets alone uses only the large-asset context. Not for use by two threads at once.
class Compressor {
public:
  // Make the state; `large` serves the assets of at least k_large_asset_size.
  static Result<Compressor> create(LargeAssetContext& large);

  // Compress `asset` into one zstd frame for its compressed payload path and return the payload's SHA-256.
  // The payload takes the asset's modification time as it was when the asset was opened, so that a later
  // change of the asset shows, and the asset's read and write bits (`payload_permissions`, less the umask). Without
  // `staged` it is published whole at once (a link there is replaced, not followed); with it, it stays under its
  // temporary name in `staged`. The system's error (naming the asset or the payload) or the compressor's on failure,
  // which leaves the payload path as it was. `listed` is what the directory listing said of the asset.
  Result<Digest> compress(const std::filesystem::path& asset, ShowProgress progress = ShowProgress::no,
                          Listed listed = Listed::unknown, PendingBatch* staged = nullptr);

  // The SHA-256 of `asset` itself; the system error naming it on failure.
  Result<Digest> hash(const std::filesystem::path& asset, Listed listed = Listed::unknown);

private:
  Compressor(Sha256 sha, LargeAssetContext& large) : m_sha(std::move(sha)), m_large(&large) {}
  Status stream(ZSTD_CCtx_s* cctx, Source& input, int output, Progress* progress, std::span<char> in,
                std::span<char> out);
  Status stream_large(ZSTD_CCtx_s* cctx, Source& input, int output, Progress* progress);
  Status feed_large(ZSTD_CCtx_s* cctx, BufferRing& input, BufferRing& output, Progress* progress);
  Status flush(int output, std::span<char> out);
  Status make_small_state();

  CctxPtr m_cctx; // for small assets, made on first use
  Sha256 m_sha;
  LargeAssetContext* m_large;
  std::unique_ptr<char[]> m_in; // for small assets, made on first use
  std::unique_ptr<char[]> m_out;
  std::size_t m_out_used = 0;
};

// Compress `asset` into one zstd frame at its compressed payload path, report "Processed file <asset>" and
// return the payload's SHA-256 hex; the system's or the compressor's error on failure.
Result<std::string> compress_payload(const std::filesystem::path& asset, Reporter& reporter);

// Hash `asset` itself, report "Processed file <asset>" and return the SHA-256 hex.
Result<std::string> hash_payload(const std::filesystem::path& asset, Reporter& reporter);

// Where the digest of a file is computed: on the calling thread, or, for a large file, on a thread of its own while
// the calling thread reads (for a file hashed alone, whose reads would otherwise wait for the digest).
enum class DigestThread { caller, own };

// The SHA-256 of a file as 64 lowercase hexadecimal digits; the system error naming it on failure.
Result<std::string> sha256_file_hex(const std::filesystem::path& path, DigestThread thread = DigestThread::caller);

} // namespace cvk::assets
