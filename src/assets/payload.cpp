#include "assets/payload.hpp"

#include "assets/compress.hpp"
#include "assets/cpus.hpp"
#include "assets/naming.hpp"

#include "util/files.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <thread>

namespace cvk::assets {
namespace {

constexpr auto k_line_interval = std::chrono::milliseconds(20);
// A thread takes a batch of assets of one directory at a time. Batches are kept small enough that every thread
// has several, and large enough that a tree of many directories has one (or a few) per directory.
constexpr std::size_t k_batches_per_thread = 8;
constexpr std::size_t k_largest_batch = 1024;

Result<Digest> payload_of(Compressor& compressor, const std::filesystem::path& asset, Compression compression,
                          ShowProgress progress, Listed listed, PendingBatch* staged) {
  if (compression == Compression::on) return compressor.compress(asset, progress, listed, staged);
  return compressor.hash(asset, listed);
}

// Where each batch begins: at a new directory, or when the batch has grown to `largest`.
std::vector<std::size_t> batch_starts(const AssetList& assets, std::size_t largest) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < assets.size(); ++i) {
    if (starts.empty() || i - starts.back() >= largest || assets.directory(i) != assets.directory(i - 1)) {
      starts.push_back(i);
    }
  }
  starts.push_back(assets.size());
  return starts;
}

// What one thread made of one batch: the digests of its assets from the first on, up to a failure.
struct BatchResult {
  std::vector<Digest> digests;
  std::optional<Error> failure;
};

// The results of one run as the threads hand them in, batch by batch. Payloads are taken and their lines
// printed once every batch before theirs is done, so both come in list order whichever thread finishes first;
// the first failure in list order holds them there and keeps the threads from starting any batch after it.
class Run {
public:
  Run(const AssetList& assets, Compression compression, unsigned threads, const PayloadTaken& take, Reporter& reporter,
      PendingBatch* staged)
      : m_assets(assets), m_compression(compression), m_take(take), m_reporter(reporter), m_staged(staged),
        m_starts(batch_starts(
            assets, std::clamp<std::size_t>(assets.size() / (threads * k_batches_per_thread), 1, k_largest_batch))),
        m_finished(batches()), m_stop_at(batches()) {}

  std::size_t batches() const { return m_starts.size() - 1; }

  void work(Compressor& compressor) {
    for (;;) {
      const std::size_t batch = m_next.fetch_add(1, std::memory_order_relaxed);
      if (batch >= m_stop_at.load(std::memory_order_acquire)) return;
      BatchResult result;
      result.digests.reserve(m_starts[batch + 1] - m_starts[batch]);
      for (std::size_t i = m_starts[batch]; i < m_starts[batch + 1]; ++i) {
        // An earlier batch failed: what this one makes would not be taken.
        if (batch >= m_stop_at.load(std::memory_order_relaxed)) break;
        Result<Digest> digest =
            payload_of(compressor, m_assets.path(i), m_compression, ShowProgress::no, m_assets.listed(i), m_staged);
        if (!digest) {
          result.failure = std::move(digest).error();
          stop_after(batch);
          break;
        }
        result.digests.push_back(*digest);
      }
      std::lock_guard lock(m_mutex);
      m_finished[batch] = std::move(result);
      hand_on();
    }
  }

  // After every thread has returned: the first failure in list order, if any.
  Status finish() {
    if (!m_lines.empty()) m_reporter.text(m_lines);
    m_lines.clear();
    if (m_failure) return fail(*m_failure);
    return {};
  }

private:
  void stop_after(std::size_t batch) {
    std::size_t current = m_stop_at.load(std::memory_order_relaxed);
    while (batch + 1 < current && !m_stop_at.compare_exchange_weak(current, batch + 1, std::memory_order_release)) {
    }
  }

  // Take the finished batches that follow the last one taken; called with the lock held.
  void hand_on() {
    while (!m_failure && m_taken < batches() && m_finished[m_taken]) {
      BatchResult& result = *m_finished[m_taken];
      const std::size_t start = m_starts[m_taken];
      for (std::size_t k = 0; k < result.digests.size() && !m_failure; ++k) {
        if (Status taken = m_take(start + k, result.digests[k]); !taken) {
          m_failure = std::move(taken).error();
          break;
        }
        m_lines += "Processed file ";
        m_lines += escaped_path(m_assets.path(start + k));
        m_lines += '\n';
      }
      if (!m_failure && result.failure) m_failure = std::move(result.failure);
      m_finished[m_taken].reset();
      ++m_taken;
    }
    if (m_failure) stop_after(0 == m_taken ? 0 : m_taken - 1);
    // Whole lines, written together every few milliseconds: one write per line would cost as much as a
    // small asset's compression.
    const auto now = std::chrono::steady_clock::now();
    if (now - m_last_write >= k_line_interval) {
      m_reporter.text(m_lines);
      m_lines.clear();
      m_last_write = now;
    }
  }

  const AssetList& m_assets;
  Compression m_compression;
  const PayloadTaken& m_take;
  Reporter& m_reporter;
  PendingBatch* m_staged;
  const std::vector<std::size_t> m_starts; // where each batch begins, and the end of the list
  std::atomic<std::size_t> m_next{0};
  std::mutex m_mutex;
  std::vector<std::optional<BatchResult>> m_finished; // batches done but not yet taken
  std::size_t m_taken = 0;                            // batches taken
  std::atomic<std::size_t> m_stop_at;                 // no batch from here on is started
  std::optional<Error> m_failure;
  std::string m_lines; // printed but not yet written
  std::chrono::steady_clock::time_point m_last_write{};
};

// A list of paths as the runner sees it.
class PathList final : public AssetList {
public:
  explicit PathList(const std::vector<std::filesystem::path>& paths) : m_paths(paths) {}
  std::size_t size() const override { return m_paths.size(); }
  std::filesystem::path path(std::size_t index) const override { return m_paths[index]; }
  std::string_view directory(std::size_t index) const override {
    const std::string_view text = m_paths[index].native();
    const std::size_t slash = text.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : text.substr(0, slash);
  }

private:
  const std::vector<std::filesystem::path>& m_paths;
};

} // namespace

Status check_payload_current(const std::filesystem::path& payload) {
  if (!is_compressed_payload(payload)) return {};
  struct stat payload_info {};
  if (::stat(payload.c_str(), &payload_info) != 0) return {};
  return check_payload_current(payload, payload_info);
}

Status check_payload_current(const std::filesystem::path& payload, const struct stat& payload_info) {
  if (!is_compressed_payload(payload)) return {};
  const std::string& text = payload.native();
  const std::filesystem::path asset = text.substr(0, text.size() - std::string_view(".corvanezstd").size());
  struct stat asset_info {};
  if (::stat(asset.c_str(), &asset_info) != 0 || !S_ISREG(asset_info.st_mode)) return {};
  // A payload is given its asset's modification time as it was when the asset was read, so any other time of
  // the asset, older as well as newer, is another file in its place: a rebuild, or a copy that kept its own
  // time (cp -p, tar, rsync -a). Both times are compared as the file system stores them: the payload lies
  // beside its asset, on the same file system, at the same resolution.
  const timespec& asset_time = asset_info.st_mtim;
  const timespec& payload_time = payload_info.st_mtim;
  if (asset_time.tv_sec != payload_time.tv_sec || asset_time.tv_nsec != payload_time.tv_nsec) {
    return fail(debug_quoted(lossy_path(asset)) + " changed after it was prepared: run prepare again");
  }
  return {};
}

Result<Payload> make_payload(const std::filesystem::path& asset, Compression compression, Reporter& reporter,
                             PendingBatch* staged) {
  LargeAssetContext large(available_cpus());
  CVK_TRY_ASSIGN(Compressor compressor, Compressor::create(large));
  CVK_TRY_ASSIGN(Digest digest, payload_of(compressor, asset, compression, ShowProgress::yes, Listed::unknown, staged));
  reporter.line("Processed file " + escaped_path(asset));
  return Payload{compression == Compression::on ? compressed_payload_path(asset) : asset, digest_hex(digest)};
}

Status make_payloads(const AssetList& assets, Compression compression, unsigned threads, const PayloadTaken& take,
                     Reporter& reporter, PendingBatch* staged) {
  threads = std::max(1u, threads);
  LargeAssetContext large(threads);
  Run run(assets, compression, threads, take, reporter, staged);
  const std::size_t workers = std::clamp<std::size_t>(run.batches(), 1, threads);
  // Made here, before any thread starts: each thread keeps its own for every asset it takes.
  std::vector<Compressor> compressors;
  compressors.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    CVK_TRY_ASSIGN(Compressor compressor, Compressor::create(large));
    compressors.push_back(std::move(compressor));
  }
  {
    std::vector<std::jthread> helpers;
    helpers.reserve(workers - 1);
    for (std::size_t i = 1; i < workers; ++i) {
      try {
        helpers.emplace_back([&run, &c = compressors[i]] { run.work(c); });
      } catch (const std::system_error&) {
        break; // no more threads to be had: the ones running share the work
      }
    }
    run.work(compressors[0]);
  }
  return run.finish();
}

Result<std::vector<Payload>> make_payloads(const std::vector<std::filesystem::path>& assets, Compression compression,
                                           Reporter& reporter) {
  return make_payloads(assets, compression, available_cpus(), reporter);
}

Result<std::vector<Payload>> make_payloads(const std::vector<std::filesystem::path>& assets, Compression compression,
                                           unsigned threads, Reporter& reporter) {
  std::vector<Payload> payloads;
  payloads.reserve(assets.size());
  CVK_TRY(make_payloads(
      PathList(assets), compression, threads,
      [&](std::size_t index, const Digest& digest) -> Status {
        const std::filesystem::path& asset = assets[index];
        payloads.push_back(
            Payload{compression == Compression::on ? compressed_payload_path(asset) : asset, digest_hex(digest)});
        return {};
      },
      reporter));
  return payloads;
}

} // namespace cvk::assets
