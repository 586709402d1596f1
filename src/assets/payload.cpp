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
#include <system_error>
#include <thread>

namespace cvk::assets {
namespace {

constexpr auto k_line_interval = std::chrono::milliseconds(20);

Result<Payload> payload_of(Compressor& compressor, const std::filesystem::path& asset, Compression compression,
                           ShowProgress progress) {
  if (compression == Compression::on) {
    CVK_TRY_ASSIGN(std::string hash, compressor.compress(asset, progress));
    return Payload{compressed_payload_path(asset), std::move(hash)};
  }
  CVK_TRY_ASSIGN(std::string hash, compressor.hash(asset));
  return Payload{asset, std::move(hash)};
}

// The results of one run as the threads hand them in. A "Processed file" line is printed once every asset before
// it is done, so the lines come in list order whichever thread finishes first; the first failure in list order
// holds the printing there and keeps the threads from starting any asset after it.
class Run {
public:
  Run(const std::vector<std::filesystem::path>& assets, Compression compression, Reporter& reporter)
      : m_assets(assets), m_compression(compression), m_reporter(reporter), m_results(assets.size()),
        m_stop_at(assets.size()) {}

  void work(Compressor& compressor) {
    for (;;) {
      const std::size_t i = m_next.fetch_add(1, std::memory_order_relaxed);
      if (i >= m_stop_at.load(std::memory_order_acquire)) return;
      Result<Payload> payload = payload_of(compressor, m_assets[i], m_compression, ShowProgress::no);
      std::lock_guard lock(m_mutex);
      if (!payload && i < m_stop_at.load(std::memory_order_relaxed)) m_stop_at.store(i, std::memory_order_release);
      m_results[i] = std::move(payload);
      while (m_printed < m_results.size() && m_results[m_printed] && *m_results[m_printed]) {
        m_lines += "Processed file " + lossy_path(m_assets[m_printed]) + "\n";
        ++m_printed;
      }
      // Whole lines, written together every few milliseconds: one write per line would cost as much as a
      // small asset's compression.
      const auto now = std::chrono::steady_clock::now();
      if (now - m_last_write >= k_line_interval) {
        m_reporter.text(m_lines);
        m_lines.clear();
        m_last_write = now;
      }
    }
  }

  // After every thread has returned: the payloads, or the first failure in list order.
  Result<std::vector<Payload>> finish() {
    if (!m_lines.empty()) m_reporter.text(m_lines);
    m_lines.clear();
    if (m_printed < m_results.size()) return std::unexpected(m_results[m_printed]->error());
    std::vector<Payload> out;
    out.reserve(m_results.size());
    for (auto& result : m_results)
      out.push_back(std::move(**result));
    return out;
  }

private:
  const std::vector<std::filesystem::path>& m_assets;
  Compression m_compression;
  Reporter& m_reporter;
  std::atomic<std::size_t> m_next{0};
  std::mutex m_mutex;
  std::vector<std::optional<Result<Payload>>> m_results;
  std::atomic<std::size_t> m_stop_at;
  std::size_t m_printed = 0;
  std::string m_lines; // printed but not yet written
  std::chrono::steady_clock::time_point m_last_write{};
};

} // namespace

Result<Payload> make_payload(const std::filesystem::path& asset, Compression compression, Reporter& reporter) {
  LargeAssetContext large(available_cpus());
  CVK_TRY_ASSIGN(Compressor compressor, Compressor::create(large));
  CVK_TRY_ASSIGN(Payload payload, payload_of(compressor, asset, compression, ShowProgress::yes));
  reporter.line("Processed file " + lossy_path(asset));
  return payload;
}

Result<std::vector<Payload>> make_payloads(const std::vector<std::filesystem::path>& assets, Compression compression,
                                           Reporter& reporter) {
  return make_payloads(assets, compression, available_cpus(), reporter);
}

Result<std::vector<Payload>> make_payloads(const std::vector<std::filesystem::path>& assets, Compression compression,
                                           unsigned threads, Reporter& reporter) {
  threads = std::max(1u, threads);
  LargeAssetContext large(threads);
  const std::size_t workers = std::clamp<std::size_t>(assets.size(), 1, threads);
  // Made here, before any thread starts: each thread keeps its own for every asset it takes.
  std::vector<Compressor> compressors;
  compressors.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    CVK_TRY_ASSIGN(Compressor compressor, Compressor::create(large));
    compressors.push_back(std::move(compressor));
  }
  Run run(assets, compression, reporter);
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

} // namespace cvk::assets
