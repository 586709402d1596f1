#include "assets/compress.hpp"

#include "assets/cpus.hpp"
#include "assets/naming.hpp"
#include "assets/source.hpp"

#include "util/buffer_ring.hpp"
#include "util/files.hpp"
#include "util/progress.hpp"
#include "util/text.hpp"
#include "util/trailing_sha256.hpp"

#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <vector>

namespace cvk::assets {

void CctxFree::operator()(ZSTD_CCtx* cctx) const { ZSTD_freeCCtx(cctx); }

namespace {

// Reads fill one input buffer; a small asset is read and compressed in one go, and its whole frame fits the
// output buffer, which is written once. Larger assets stream through the same two buffers. The frame does not
// depend on how the input is cut, since every piece goes to the compressor in "continue" mode and only an empty
// end call closes the frame.
constexpr std::size_t k_input_size = 1024 * 1024;
constexpr std::size_t k_output_size = ZSTD_COMPRESSBOUND(k_input_size);
constexpr std::size_t k_hash_read_size = 256 * 1024;

// A large asset goes through three more threads besides the library's workers: one reads the asset ahead of the
// thread that feeds the compressor, and the compressed bytes go on to one that writes them and one that hashes
// them, so that no one thread does all of the reading, copying, writing and hashing of a large image while the
// workers wait for it. Each ring holds a few buffers, so that memory stays small beside the library's own.
// On a few cores the library's workers keep them busy already and the three threads would only take turns with
// them: there one thread reads, feeds, writes and hashes.
constexpr unsigned k_pipeline_from_threads = 4;
constexpr std::size_t k_ring_buffers = 4;
constexpr std::size_t k_large_output_size = 1024 * 1024;

// The fixed layout of large frames: zstd's own defaults for level 3 (8 MiB jobs, each seeing the last eighth of
// the window before it), set explicitly so that a library with other defaults gives the same cuts.
constexpr int k_job_size = 8 * 1024 * 1024;
constexpr int k_overlap_log = 6;

std::unexpected<Error> zstd_error(std::size_t code) { return fail(ZSTD_getErrorName(code)); }

Status check(std::size_t code) {
  if (ZSTD_isError(code)) return zstd_error(code);
  return {};
}

Result<CctxPtr> make_cctx(unsigned workers) {
  CctxPtr cctx(ZSTD_createCCtx());
  if (!cctx) return fail("Allocation error : not enough memory");
  CVK_TRY(check(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, 0)));
  CVK_TRY(check(ZSTD_CCtx_loadDictionary(cctx.get(), nullptr, 0)));
  if (workers > 0) {
    CVK_TRY(check(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_nbWorkers, static_cast<int>(workers))));
    CVK_TRY(check(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_jobSize, k_job_size)));
    CVK_TRY(check(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_overlapLog, k_overlap_log)));
  }
  return cctx;
}

} // namespace

Result<Compressor> Compressor::create(LargeAssetContext& large) {
  CVK_TRY_ASSIGN(Sha256 sha, Sha256::create());
  return Compressor(std::move(sha), large);
}

Status Compressor::make_small_state() {
  if (m_cctx) return {};
  CVK_TRY_ASSIGN(m_cctx, make_cctx(0));
  m_in = std::make_unique_for_overwrite<char[]>(k_input_size);
  m_out = std::make_unique_for_overwrite<char[]>(k_output_size);
  return {};
}

Status Compressor::flush(int output, std::span<char> out) {
  if (m_out_used == 0) return {};
  CVK_TRY(write_all(output, std::string_view(out.data(), m_out_used)));
  CVK_TRY(m_sha.update(out.data(), m_out_used));
  m_out_used = 0;
  return {};
}

Status Compressor::stream(ZSTD_CCtx* cctx, Source& input, int output, Progress* progress, std::span<char> in,
                          std::span<char> out) {
  // Room for the largest block the compressor may produce at once: below it, the output is written out first.
  const std::size_t room_for_a_block = std::min(ZSTD_CStreamOutSize(), out.size());
  for (;;) {
    CVK_TRY_ASSIGN(std::size_t got, input.read_full(in.data(), in.size()));
    if (got == 0) break;
    if (progress) progress->advance(got);
    ZSTD_inBuffer src{in.data(), got, 0};
    while (src.pos < src.size) {
      ZSTD_outBuffer dst{out.data(), out.size(), m_out_used};
      CVK_TRY(check(ZSTD_compressStream2(cctx, &dst, &src, ZSTD_e_continue)));
      m_out_used = dst.pos;
      if (out.size() - m_out_used < room_for_a_block) CVK_TRY(flush(output, out));
    }
    if (got < in.size()) break;
  }
  for (;;) {
    ZSTD_inBuffer src{nullptr, 0, 0};
    ZSTD_outBuffer dst{out.data(), out.size(), m_out_used};
    std::size_t remaining = ZSTD_compressStream2(cctx, &dst, &src, ZSTD_e_end);
    CVK_TRY(check(remaining));
    const bool produced = dst.pos > m_out_used;
    m_out_used = dst.pos;
    if (remaining == 0) break;
    if (!produced && m_out_used == 0) return fail("incomplete frame");
    if (!produced || out.size() - m_out_used < room_for_a_block) CVK_TRY(flush(output, out));
  }
  return flush(output, out);
}

Status Compressor::stream_large(ZSTD_CCtx* cctx, Source& input, int output, Progress* progress) {
  BufferRing read_ahead(k_ring_buffers, k_input_size);
  BufferRing compressed(k_ring_buffers, k_large_output_size, 2);
  enum Consumer : std::size_t { writer = 0, hasher = 1 };
  // Each is set by its own thread before it stops a ring, and read here after the ring has told of the stop.
  std::optional<Error> read_failure;
  std::optional<Error> write_failure;
  std::optional<Error> hash_failure;
  Status fed;
  {
    std::vector<std::jthread> threads;
    try {
      threads.emplace_back([&] {
        for (;;) {
          std::optional<std::span<char>> buffer = read_ahead.fill();
          if (!buffer) return;
          Result<std::size_t> got = input.read_full(buffer->data(), buffer->size());
          if (!got) {
            read_failure = std::move(got).error();
            read_ahead.stop();
            return;
          }
          read_ahead.hand(*got);
          if (*got < buffer->size()) break;
        }
        read_ahead.end();
      });
      threads.emplace_back([&] {
        while (std::optional<std::span<const char>> bytes = compressed.take(writer)) {
          if (Status written = write_all(output, std::string_view(bytes->data(), bytes->size())); !written) {
            write_failure = std::move(written).error();
            compressed.stop();
            return;
          }
          compressed.give_back(writer);
        }
      });
      threads.emplace_back([&] {
        while (std::optional<std::span<const char>> bytes = compressed.take(hasher)) {
          if (Status hashed = m_sha.update(bytes->data(), bytes->size()); !hashed) {
            hash_failure = std::move(hashed).error();
            compressed.stop();
            return;
          }
          compressed.give_back(hasher);
        }
      });
    } catch (const std::system_error& error) {
      fed = fail(std::string("cannot start a thread to compress a large asset: ") + error.what());
    }
    if (fed) fed = feed_large(cctx, read_ahead, compressed, progress);
    if (fed) {
      compressed.end();
    } else {
      read_ahead.stop();
      compressed.stop();
    }
  }
  if (read_failure) return std::unexpected(std::move(*read_failure));
  if (write_failure) return std::unexpected(std::move(*write_failure));
  if (hash_failure) return std::unexpected(std::move(*hash_failure));
  return fed;
}

Status Compressor::feed_large(ZSTD_CCtx* cctx, BufferRing& input, BufferRing& output, Progress* progress) {
  // Room for the largest block the compressor may produce at once: below it, the buffer is handed on.
  const std::size_t room_for_a_block = std::min(ZSTD_CStreamOutSize(), k_large_output_size);
  std::span<char> out;
  std::size_t used = 0;
  const auto next_output = [&]() -> bool {
    if (used > 0) output.hand(used);
    used = 0;
    std::optional<std::span<char>> buffer = output.fill();
    if (!buffer) return false;
    out = *buffer;
    return true;
  };
  // A stopped ring is a failure that its own thread keeps; the caller returns that one.
  const auto stopped = [] { return fail("stopped"); };
  if (!next_output()) return stopped();
  while (std::optional<std::span<const char>> piece = input.take(0)) {
    if (progress) progress->advance(piece->size());
    ZSTD_inBuffer src{piece->data(), piece->size(), 0};
    while (src.pos < src.size) {
      ZSTD_outBuffer dst{out.data(), out.size(), used};
      CVK_TRY(check(ZSTD_compressStream2(cctx, &dst, &src, ZSTD_e_continue)));
      used = dst.pos;
      if (out.size() - used < room_for_a_block && !next_output()) return stopped();
    }
    input.give_back(0);
  }
  if (input.stopped()) return stopped();
  for (;;) {
    ZSTD_inBuffer src{nullptr, 0, 0};
    ZSTD_outBuffer dst{out.data(), out.size(), used};
    const std::size_t remaining = ZSTD_compressStream2(cctx, &dst, &src, ZSTD_e_end);
    CVK_TRY(check(remaining));
    const bool produced = dst.pos > used;
    used = dst.pos;
    if (remaining == 0) break;
    if (!produced && used == 0) return fail("incomplete frame");
    if ((!produced || out.size() - used < room_for_a_block) && !next_output()) return stopped();
  }
  if (used > 0) output.hand(used);
  return {};
}

Result<Digest> Compressor::compress(const std::filesystem::path& asset, ShowProgress progress, Listed listed,
                                    PendingBatch* staged) {
  const std::filesystem::path payload = compressed_payload_path(asset);
  CVK_TRY_ASSIGN(Source source, open_source(asset, listed));
  if (struct stat st{}; ::stat(payload.c_str(), &st) == 0) {
    // The payload is published by rename, which never writes through a link; the asset under the payload's
    // name (a link to it) is still refused rather than replaced, and so is a directory, which the rename could
    // not replace once the run has done its work.
    if (static_cast<std::uint64_t>(st.st_dev) == source.device &&
        static_cast<std::uint64_t>(st.st_ino) == source.inode) {
      return fail("the payload path " + debug_quoted(lossy_path(payload)) + " is the asset itself");
    }
    if (struct stat own{}; S_ISDIR(st.st_mode) && ::lstat(payload.c_str(), &own) == 0 && S_ISDIR(own.st_mode)) {
      return fail(system_error(EISDIR, payload));
    }
  }
  const bool large = source.size >= k_large_asset_size;
  if (!large) CVK_TRY(make_small_state());
  // Created with its final mode: nobody who may not read the asset can open the payload, even while it is written.
  const mode_t mode = payload_permissions(source.permissions);
  std::optional<PendingFile> pending;
  Fd staged_file;
  if (staged != nullptr) {
    CVK_TRY_ASSIGN(staged_file, staged->create_file(payload, mode));
  } else {
    auto created = PendingFile::create(payload, mode);
    if (!created) return fail(std::move(created).error());
    pending.emplace(std::move(*created));
  }
  const int out = staged != nullptr ? staged_file.get() : pending->fd();

  CVK_TRY(m_sha.restart());
  m_out_used = 0;
  // Shown only on a terminal and for large assets; erased before the result line is printed.
  std::optional<Progress> shown;
  if (progress == ShowProgress::yes) shown.emplace("Compressing " + escaped_path(asset.filename()), source.size);
  Status streamed;
  if (large) {
    std::lock_guard lock(m_large->m_mutex);
    if (!m_large->m_cctx) {
      CVK_TRY_ASSIGN(m_large->m_cctx, make_cctx(m_large->m_threads));
    }
    ZSTD_CCtx* cctx = m_large->m_cctx.get();
    CVK_TRY(check(ZSTD_CCtx_reset(cctx, ZSTD_reset_session_only)));
    if (m_large->m_threads >= k_pipeline_from_threads) {
      streamed = stream_large(cctx, source, out, shown ? &*shown : nullptr);
    } else {
      if (!m_large->m_in) {
        m_large->m_in = std::make_unique_for_overwrite<char[]>(ZSTD_CStreamInSize());
        m_large->m_out = std::make_unique_for_overwrite<char[]>(ZSTD_CStreamOutSize());
      }
      streamed = stream(cctx, source, out, shown ? &*shown : nullptr,
                        std::span<char>(m_large->m_in.get(), ZSTD_CStreamInSize()),
                        std::span<char>(m_large->m_out.get(), ZSTD_CStreamOutSize()));
    }
  } else {
    CVK_TRY(check(ZSTD_CCtx_reset(m_cctx.get(), ZSTD_reset_session_only)));
    streamed = stream(m_cctx.get(), source, out, shown ? &*shown : nullptr, std::span<char>(m_in.get(), k_input_size),
                      std::span<char>(m_out.get(), k_output_size));
  }
  // A failed read names the asset already; a failed write is the payload's.
  if (!streamed) return fail(about_file(std::move(streamed).error(), payload));
  const timespec times[2] = {{0, UTIME_OMIT}, source.modified};
  if (::futimens(out, times) != 0) return fail(last_system_error(payload));
  if (staged != nullptr) {
    if (Status closed = staged_file.close(); !closed) return fail(about_file(std::move(closed).error(), payload));
  } else {
    CVK_TRY(pending->commit(Durability::unsynced));
  }
  return m_sha.finish();
}

Result<Digest> Compressor::hash(const std::filesystem::path& asset, Listed listed) {
  CVK_TRY_ASSIGN(Source source, open_source(asset, listed));
  CVK_TRY(m_sha.restart());
  // Read through the small assets' input buffer, or a short-lived one of the hashing size for a large asset
  // in a run that has had no small one.
  std::unique_ptr<char[]> own;
  std::span<char> buffer;
  if (m_in) {
    buffer = std::span<char>(m_in.get(), k_input_size);
  } else {
    own = std::make_unique_for_overwrite<char[]>(k_hash_read_size);
    buffer = std::span<char>(own.get(), k_hash_read_size);
  }
  for (;;) {
    CVK_TRY_ASSIGN(std::size_t got, source.read_full(buffer.data(), buffer.size()));
    CVK_TRY(m_sha.update(buffer.data(), got));
    if (got < buffer.size()) break;
  }
  return m_sha.finish();
}

Result<std::string> compress_payload(const std::filesystem::path& asset, Reporter& reporter) {
  LargeAssetContext large(available_cpus());
  CVK_TRY_ASSIGN(Compressor compressor, Compressor::create(large));
  CVK_TRY_ASSIGN(Digest digest, compressor.compress(asset, ShowProgress::yes));
  reporter.line("Processed file " + escaped_path(asset));
  return digest_hex(digest);
}

Result<std::string> hash_payload(const std::filesystem::path& asset, Reporter& reporter) {
  CVK_TRY_ASSIGN(std::string hash, sha256_file_hex(asset));
  reporter.line("Processed file " + escaped_path(asset));
  return hash;
}

Result<std::string> sha256_file_hex(const std::filesystem::path& path, DigestThread thread) {
  CVK_TRY_ASSIGN(Source source, open_source(path));
  std::vector<char> buffer(k_hash_read_size);
  if (thread == DigestThread::own) {
    CVK_TRY_ASSIGN(std::unique_ptr<TrailingSha256> digest, TrailingSha256::start(source.size));
    for (;;) {
      CVK_TRY_ASSIGN(std::size_t got, source.read(buffer.data(), buffer.size()));
      if (got == 0) break;
      digest->update(buffer.data(), got);
    }
    return digest->finish_hex();
  }
  CVK_TRY_ASSIGN(Sha256 sha, Sha256::create());
  for (;;) {
    CVK_TRY_ASSIGN(std::size_t got, source.read(buffer.data(), buffer.size()));
    if (got == 0) break;
    CVK_TRY(sha.update(buffer.data(), got));
  }
  return sha.finish_hex();
}

} // namespace cvk::assets
