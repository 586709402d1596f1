#include "assets/compress.hpp"
#include "assets/payload.hpp"

#include "support/sandbox.hpp"
#include "support/stdout_lines.hpp"
#include "support/test_data.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <zstd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace cvk::assets {
namespace {

namespace fs = std::filesystem;

// Bytes that compress somewhat, different for each seed.
std::string mixed_bytes(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = (x & 3) == 0 ? static_cast<char>(x >> 24) : "corvane payload "[(i + (x >> 28)) % 16];
  }
  return out;
}

// The same list on 1, 2 and 4 threads gives the same payload bytes, the same lines in list order, and payloads
// that the zstd tool restores. The large asset goes through the library's worker threads, whose job layout must
// not depend on their number; the first asset is large so that later ones finish first on several threads.
TEST(MakePayloads, SameBytesAndLinesOnAnyNumberOfThreads) {
  test::Sandbox box;
  std::vector<fs::path> assets = {box.write("t/large.img", mixed_bytes(k_large_asset_size * 2 + 777, 1))};
  for (int i = 0; i < 12; ++i)
    assets.push_back(box.write("t/small-" + std::to_string(i), mixed_bytes(100 + 5000 * i, 2 + i)));
  assets.push_back(box.write("t/empty", ""));
  std::string expected_lines;
  for (const auto& a : assets)
    expected_lines += "Processed file " + a.string() + "\n";

  std::vector<std::string> first;
  for (unsigned threads : {1u, 2u, 4u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    ::testing::internal::CaptureStdout();
    Result<std::vector<Payload>> payloads = make_payloads(assets, Compression::on, threads, test::stdout_lines());
    std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(payloads) << payloads.error().message();
    EXPECT_EQ(printed, expected_lines);
    ASSERT_EQ(payloads->size(), assets.size());
    std::vector<std::string> bytes;
    for (std::size_t i = 0; i < assets.size(); ++i) {
      const Payload& p = (*payloads)[i];
      EXPECT_EQ(p.path, fs::path(assets[i].string() + ".corvanezstd"));
      EXPECT_EQ(p.hash, sha256_file_hex(p.path).value());
      bytes.push_back(box.read(p.path));
    }
    if (first.empty()) {
      first = bytes;
    } else {
      for (std::size_t i = 0; i < bytes.size(); ++i)
        EXPECT_TRUE(bytes[i] == first[i]) << assets[i];
    }
  }
  // The large payload is one frame without checksum or dictionary, restored by the zstd tool.
  const std::string& frame = first[0];
  EXPECT_EQ(ZSTD_findFrameCompressedSize(frame.data(), frame.size()), frame.size());
  EXPECT_EQ(static_cast<unsigned char>(frame[4]) & 0x07u, 0u);
  test::RunResult r = test::run_program(box, {"/usr/bin/zstd", "-d", "-q", "-f", assets[0].string() + ".corvanezstd",
                                              "-o", (box.work() / "restored").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(box.read("restored") == box.read(assets[0]));

  // Uncompressed: the assets themselves, hashed, with the same lines.
  ::testing::internal::CaptureStdout();
  Result<std::vector<Payload>> plain = make_payloads(assets, Compression::off, 4, test::stdout_lines());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), expected_lines);
  ASSERT_TRUE(plain);
  for (std::size_t i = 0; i < assets.size(); ++i) {
    EXPECT_EQ((*plain)[i].path, assets[i]);
    EXPECT_EQ((*plain)[i].hash, sha256_file_hex(assets[i]).value());
  }
}

// The first failure in list order is the one reported, even when a later one happens first; lines stop before it
// and no temporary file is left beside the assets.
TEST(MakePayloads, FirstFailureInListOrderStopsTheRun) {
  test::Sandbox box;
  std::vector<fs::path> assets = {
      box.write("t/large.img", mixed_bytes(k_large_asset_size + 1, 3)), // slow: later failures come first
      box.write("t/a", "a"),
      box.work() / "t/missing",
      box.write("t/b", "b"),
  };
  ASSERT_EQ(::mkfifo((box.work() / "t/pipe").c_str(), 0644), 0);
  assets.push_back(box.work() / "t/pipe");
  for (int i = 0; i < 20; ++i)
    assets.push_back(box.write("t/later-" + std::to_string(i), "later"));

  for (unsigned threads : {1u, 3u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    ::testing::internal::CaptureStdout();
    Result<std::vector<Payload>> payloads = make_payloads(assets, Compression::on, threads, test::stdout_lines());
    std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(payloads);
    EXPECT_EQ(payloads.error().message(), system_error(ENOENT, assets[2]).message());
    EXPECT_EQ(printed, "Processed file " + assets[0].string() + "\nProcessed file " + assets[1].string() + "\n");
    for (const std::string& name : test::names_in(box.work() / "t")) {
      EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
    }
    EXPECT_FALSE(fs::exists(box.work() / "t/pipe.corvanezstd"));
  }
}

// The assets of several directories go by batches of one directory at a time, yet each payload is that of its
// own asset, taken in list order; a failure in the middle of a batch stops the run right there.
TEST(MakePayloads, BatchesByDirectoryKeepTheListOrder) {
  test::Sandbox box;
  std::vector<fs::path> assets;
  for (int d = 0; d < 4; ++d) {
    for (int f = 0; f < 25; ++f) {
      const int i = 25 * d + f;
      assets.push_back(box.write("t/d" + std::to_string(d) + "/f" + std::to_string(f),
                                 mixed_bytes(50 + 97 * static_cast<std::size_t>(i), 100 + i)));
    }
  }
  auto lines = [&](std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i)
      out += "Processed file " + assets[i].string() + "\n";
    return out;
  };

  ::testing::internal::CaptureStdout();
  Result<std::vector<Payload>> payloads = make_payloads(assets, Compression::off, 2, test::stdout_lines());
  std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(payloads) << payloads.error().message();
  EXPECT_EQ(printed, lines(assets.size()));
  ASSERT_EQ(payloads->size(), assets.size());
  for (std::size_t i = 0; i < assets.size(); ++i) {
    EXPECT_EQ((*payloads)[i].path, assets[i]);
    EXPECT_EQ((*payloads)[i].hash, sha256_file_hex(assets[i]).value()) << i;
  }

  fs::remove(assets[60]); // inside the third directory's second batch
  ::testing::internal::CaptureStdout();
  payloads = make_payloads(assets, Compression::on, 2, test::stdout_lines());
  printed = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(payloads);
  EXPECT_EQ(payloads.error().message(), system_error(ENOENT, assets[60]).message());
  EXPECT_EQ(printed, lines(60));
}

} // namespace
} // namespace cvk::assets
