// Checking payloads as a device decodes them: zstd frames and stored ZIP archives, tampered byte by byte.
#include "assets/compress.hpp"
#include "assets/inspect.hpp"
#include "assets/naming.hpp"
#include "assets/zip.hpp"

#include "support/sandbox.hpp"
#include "support/test_data.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace cvk::assets {
namespace {

namespace fs = std::filesystem;

// Bytes from memory, handed out in small pieces so that every check meets chunk boundaries.
class StringSource final : public ByteSource {
public:
  explicit StringSource(std::string bytes, std::size_t piece = 7777) : m_bytes(std::move(bytes)), m_piece(piece) {}
  Result<std::size_t> read(char* buffer, std::size_t size) override {
    const std::size_t n = std::min({size, m_piece, m_bytes.size() - m_at});
    std::copy_n(m_bytes.data() + m_at, n, buffer);
    m_at += n;
    return n;
  }

private:
  std::string m_bytes;
  std::size_t m_piece;
  std::size_t m_at = 0;
};

PayloadReport inspect(const std::string& bytes, PayloadKind kind) {
  StringSource source(bytes);
  auto report = inspect_payload(source, kind);
  EXPECT_TRUE(report) << report.error().message();
  return report.value_or(PayloadReport{});
}

class Inspect : public ::testing::Test {
protected:
  // A compressed payload as prepare writes it.
  std::string zstd_payload(const std::string& asset) {
    auto path = box.write("asset.bin", asset);
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(compress_payload(path));
    ::testing::internal::GetCapturedStdout();
    return box.read(compressed_payload_path(path));
  }
  // An archive as prepare writes it (the ZIP64 records are checked with the writer's tests at the real limits).
  std::string archive(const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<fs::path> list;
    for (const auto& [name, content] : files)
      list.push_back(box.write("tree/" + name, content));
    auto written = write_zip_archive(box.work() / "tree", list);
    EXPECT_TRUE(written) << written.error().message();
    return box.read(box.work() / "tree.zip");
  }
  test::Sandbox box;
};

TEST_F(Inspect, SoundPayloadsPass) {
  const std::string asset = test::pseudo_random_bytes(3 << 20) + std::string(1 << 20, 'a');
  const std::string frame = zstd_payload(asset);
  PayloadReport zstd = inspect(frame, PayloadKind::zstd);
  EXPECT_EQ(zstd.problem, "");
  EXPECT_EQ(zstd.size, frame.size());
  EXPECT_EQ(zstd.decoded_size, asset.size());
  EXPECT_EQ(zstd.sha256, sha256_file_hex(compressed_payload_path(box.work() / "asset.bin")).value());

  EXPECT_EQ(inspect(zstd_payload(""), PayloadKind::zstd).decoded_size, 0u);

  const std::vector<std::pair<std::string, std::string>> files{{"a.txt", "alpha"},
                                                               {"sub/b.bin", test::pseudo_random_bytes(70000)},
                                                               {"empty", ""},
                                                               {"\xC3\xA9t\xC3\xA9", "summer"}};
  const std::string zip = archive(files);
  PayloadReport report = inspect(zip, PayloadKind::archive);
  EXPECT_EQ(report.problem, "");
  EXPECT_EQ(report.decoded_size, 5u + 70000u + 6u);
  EXPECT_EQ(inspect(archive({}), PayloadKind::archive).problem, "");

  PayloadReport plain = inspect("plain bytes", PayloadKind::plain);
  EXPECT_EQ(plain.problem, "");
  EXPECT_EQ(plain.decoded_size, 11u);
}

TEST_F(Inspect, TamperedPayloadsAreNamed) {
  const std::string frame = zstd_payload(test::pseudo_random_bytes(200000));
  const std::string zip = archive({{"a.txt", "alpha"}, {"b.txt", "bravo, a longer entry"}});
  const std::size_t b_data = zip.find("bravo");
  const std::size_t central = zip.find("PK\x01\x02");
  struct Case {
    std::string name;
    std::string bytes;
    PayloadKind kind;
    std::string problem; // how the problem begins
  };
  auto changed = [](std::string s, std::size_t at) {
    s[at] = static_cast<char>(s[at] ^ 0x20);
    return s;
  };
  const Case cases[] = {
      {"truncated frame", frame.substr(0, frame.size() - 10), PayloadKind::zstd, "not a complete zstd frame"},
      {"empty payload", "", PayloadKind::zstd, "not a complete zstd frame"},
      {"two frames", frame + frame, PayloadKind::zstd, "more data follows the zstd frame"},
      {"bytes after the frame", frame + "x", PayloadKind::zstd, "more data follows the zstd frame"},
      {"not zstd at all", "plain text, not a frame", PayloadKind::zstd, "not a valid zstd frame: "},
      // Without a content checksum a changed data byte decodes; the hash catches it. A changed header does not.
      {"changed frame header", changed(frame, 0), PayloadKind::zstd, "not a valid zstd frame"},
      {"entry with a wrong CRC", changed(zip, b_data), PayloadKind::archive, "the entry \"/b.txt\" has CRC-32 "},
      {"truncated archive", zip.substr(0, central + 10), PayloadKind::archive, "the archive ends inside"},
      {"central directory disagrees", changed(zip, central + 16), PayloadKind::archive,
       "the central directory does not agree with the local header of \"/a.txt\""},
      {"end record disagrees", changed(zip, zip.size() - 12), PayloadKind::archive,
       "the end of central directory record does not agree"},
      {"bytes after the end record", zip + "tail", PayloadKind::archive, "more data follows the archive's end record"},
      {"not an archive", "plain text", PayloadKind::archive, "unexpected bytes at offset 0"},
  };
  for (const auto& c : cases) {
    PayloadReport report = inspect(c.bytes, c.kind);
    EXPECT_TRUE(report.problem.starts_with(c.problem)) << c.name << ": " << report.problem;
    EXPECT_FALSE(report.decoded_size) << c.name;
    // The hash and size still cover the whole payload.
    EXPECT_EQ(report.size, c.bytes.size()) << c.name;
  }
}

TEST_F(Inspect, ReadFailuresAreErrors) {
  class Failing final : public ByteSource {
  public:
    Result<std::size_t> read(char*, std::size_t) override { return fail("connection reset"); }
  } failing;
  auto report = inspect_payload(failing, PayloadKind::plain);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(), "connection reset");
}

} // namespace
} // namespace cvk::assets
