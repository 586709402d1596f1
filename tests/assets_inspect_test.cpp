// Checking payloads as a device decodes them: zstd frames and stored ZIP archives, tampered byte by byte.
#include "assets/compress.hpp"
#include "assets/crc32.hpp"
#include "assets/inspect.hpp"
#include "assets/naming.hpp"
#include "assets/zip.hpp"
#include "util/trailing_sha256.hpp"

#include "support/sandbox.hpp"
#include "support/stdout_lines.hpp"
#include "support/test_data.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>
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

// Little-endian fields, as the ZIP records hold them.
std::string le(std::uint64_t value, int width) {
  std::string out;
  for (int i = 0; i < width; ++i)
    out.push_back(static_cast<char>(value >> (8 * i)));
  return out;
}

// `zip` with a ZIP64 end record and its locator before its end record, whose fields then hold the markers.
// `rest` is the record's size field (44 without extensible data).
std::string with_zip64_end(const std::string& zip, std::uint64_t rest, const std::string& extensible = "") {
  const std::size_t end = zip.size() - 22;
  auto field = [&](std::size_t at, int width) {
    std::uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i)
      v = (v << 8) | static_cast<unsigned char>(zip[end + at + static_cast<std::size_t>(i)]);
    return v;
  };
  const std::uint64_t count = field(10, 2);
  std::string out = zip.substr(0, end);
  const std::uint64_t end64 = out.size();
  out += le(0x06064b50, 4) + le(rest, 8) + le(0x032E, 2) + le(45, 2) + le(0, 4) + le(0, 4) + le(count, 8) +
         le(count, 8) + le(field(12, 4), 8) + le(field(16, 4), 8) + extensible;
  out += le(0x07064b50, 4) + le(0, 4) + le(end64, 8) + le(1, 4);
  out += le(0x06054b50, 4) + le(0, 2) + le(0, 2) + le(0xFFFF, 2) + le(0xFFFF, 2) + le(0xFFFFFFFF, 4) +
         le(0xFFFFFFFF, 4) + le(0, 2);
  return out;
}

// The little-endian field of `width` bytes at `at`.
std::uint64_t field_at(const std::string& bytes, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i)
    v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return v;
}

// `zip`, an archive of one entry, with its local header's sizes moved into a ZIP64 extended information field
// whose length says `declared` bytes and which holds the first `held` bytes of the two sizes.
std::string with_zip64_sizes(const std::string& zip, std::size_t declared, std::size_t held) {
  const std::size_t name_length = field_at(zip, 26, 2);
  const std::size_t extra_length = field_at(zip, 28, 2);
  const std::string extra =
      le(0x0001, 2) + le(declared, 2) + (le(field_at(zip, 22, 4), 8) + le(field_at(zip, 18, 4), 8)).substr(0, held);
  std::string out = zip;
  out.replace(18, 8, le(0xFFFFFFFF, 4) + le(0xFFFFFFFF, 4));
  out.replace(28, 2, le(extra_length + extra.size(), 2));
  out.insert(30 + name_length + extra_length, extra);
  // The central directory moved with it.
  const std::size_t end = out.size() - 22;
  out.replace(end + 16, 4, le(field_at(out, end + 16, 4) + extra.size(), 4));
  return out;
}

PayloadReport inspect(const std::string& bytes, PayloadKind kind, std::size_t piece = 7777,
                      std::uint64_t expected_size = 0) {
  StringSource source(bytes, piece);
  auto report = inspect_payload(source, kind, expected_size);
  EXPECT_TRUE(report) << report.error().message();
  return report.value_or(PayloadReport{});
}

class Inspect : public ::testing::Test {
protected:
  // A compressed payload as prepare writes it.
  std::string zstd_payload(const std::string& asset) {
    auto path = box.write("asset.bin", asset);
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(compress_payload(path, test::stdout_lines()));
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
  // Said to be large, the payload is hashed on a second thread while it is decoded: the same report.
  PayloadReport threaded = inspect(frame, PayloadKind::zstd, 7777, TrailingSha256::k_threaded_from);
  EXPECT_EQ(threaded.sha256, zstd.sha256);
  EXPECT_EQ(threaded.size, frame.size());
  EXPECT_EQ(threaded.decoded_size, asset.size());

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
  // The ZIP64 end records, which archives beyond the 32-bit limits need, with extensible data passed over.
  EXPECT_EQ(inspect(with_zip64_end(zip, 44), PayloadKind::archive).problem, "");
  EXPECT_EQ(inspect(with_zip64_end(zip, 44 + 5, "12345"), PayloadKind::archive).problem, "");
  // An entry's sizes in its local header's ZIP64 field.
  EXPECT_EQ(inspect(with_zip64_sizes(archive({{"a.txt", "alpha"}}), 16, 16), PayloadKind::archive).problem, "");

  PayloadReport plain = inspect("plain bytes", PayloadKind::plain);
  EXPECT_EQ(plain.problem, "");
  EXPECT_EQ(plain.decoded_size, 11u);
}

TEST_F(Inspect, TamperedPayloadsAreNamed) {
  const std::string frame = zstd_payload(test::pseudo_random_bytes(200000));
  const std::string zip = archive({{"a.txt", "alpha"}, {"b.txt", "bravo, a longer entry"}});
  const std::size_t a_data = zip.find("alpha");
  const std::size_t b_data = zip.find("bravo");
  const std::size_t central = zip.find("PK\x01\x02"); // the central directory header of "/a.txt"
  const std::size_t central_b = zip.find("PK\x01\x02", central + 4);
  const std::size_t end = zip.size() - 22;
  const std::string one = archive({{"a.txt", "alpha"}});
  const std::string skippable("\x50\x2A\x4D\x18\x02\x00\x00\x00\xAB\xCD", 10);
  struct Case {
    std::string name;
    std::string bytes;
    PayloadKind kind;
    std::string problem; // how the problem begins
    std::size_t piece = 7777;
  };
  auto changed = [](std::string s, std::size_t at) {
    s[at] = static_cast<char>(s[at] ^ 0x20);
    return s;
  };
  auto set = [](std::string s, std::size_t at, const std::string& bytes) { return s.replace(at, bytes.size(), bytes); };
  const std::string disagrees = "the central directory does not agree with the local headers";
  const Case cases[] = {
      {"truncated frame", frame.substr(0, frame.size() - 10), PayloadKind::zstd, "not a complete zstd frame"},
      {"empty payload", "", PayloadKind::zstd, "not a complete zstd frame"},
      {"two frames", frame + frame, PayloadKind::zstd, "more data follows the zstd frame"},
      {"bytes after the frame", frame + "x", PayloadKind::zstd, "more data follows the zstd frame"},
      {"not zstd at all", "plain text, not a frame", PayloadKind::zstd, "not a valid zstd frame: "},
      // The library decodes the frames of its formats before 0.8 too; devices need not, so the magic comes first.
      {"a legacy frame (0.5)", "\x25" + frame.substr(1), PayloadKind::zstd,
       "not a valid zstd frame: it does not begin with the frame magic number 28 B5 2F FD"},
      {"a legacy frame (0.7)", "\x27" + frame.substr(1), PayloadKind::zstd,
       "not a valid zstd frame: it does not begin with the frame magic number"},
      {"half a magic number", frame.substr(0, 2), PayloadKind::zstd, "not a complete zstd frame"},
      // Without a content checksum a changed data byte decodes; the hash catches it. A changed header does not.
      {"changed frame header", changed(frame, 0), PayloadKind::zstd, "not a valid zstd frame"},
      // Decoders pass over a skippable frame: alone it holds no asset, before the frame it is more than one.
      {"a skippable frame alone", skippable, PayloadKind::zstd, "a skippable zstd frame, which holds no data"},
      {"a skippable frame first", skippable + frame, PayloadKind::zstd, "a skippable zstd frame"},
      // Twelve bytes declared, ten stored, then an empty last block: streamed in small pieces, the library does
      // not compare the two.
      {"fewer bytes than declared",
       std::string("\x28\xB5\x2F\xFD\x20\x0C\x50\x00\x00", 9) + "0123456789" + std::string("\x01\x00\x00", 3),
       PayloadKind::zstd, "the zstd frame decodes to 10 bytes, its header declares 12", 1},
      {"first entry with a wrong CRC", changed(zip, a_data), PayloadKind::archive, "the entry \"/a.txt\" has CRC-32 "},
      {"entry with a wrong CRC", changed(zip, b_data), PayloadKind::archive, "the entry \"/b.txt\" has CRC-32 "},
      {"truncated archive", zip.substr(0, central + 10), PayloadKind::archive, "the archive ends inside"},
      // Each field that the central directory repeats from the local header.
      {"central version needed", changed(zip, central + 6), PayloadKind::archive, disagrees},
      {"central flags", changed(zip, central + 8), PayloadKind::archive, disagrees},
      {"central time", changed(zip, central + 12), PayloadKind::archive, disagrees},
      {"central date", changed(zip, central + 14), PayloadKind::archive, disagrees},
      {"central CRC-32", changed(zip, central + 16), PayloadKind::archive, disagrees},
      {"central sizes", set(zip, central_b + 20, le(4, 4) + le(4, 4)), PayloadKind::archive, disagrees},
      {"central name", changed(zip, central + 47), PayloadKind::archive, disagrees},
      {"central offset elsewhere", set(zip, central_b + 42, le(0, 4)), PayloadKind::archive, disagrees},
      {"central method deflate", set(zip, central + 10, le(8, 2)), PayloadKind::archive,
       "the central directory says the entry \"/a.txt\" is compressed (method 8)"},
      {"central encryption flag", set(zip, central + 8, le(1, 2)), PayloadKind::archive,
       "the central directory says the entry \"/a.txt\" is encrypted"},
      {"local method deflate", set(zip, 8, le(8, 2)), PayloadKind::archive,
       "the entry \"/a.txt\" is compressed (method 8)"},
      {"central disk number", set(zip, central + 34, le(1, 2)), PayloadKind::archive,
       "the archive claims to span several disks"},
      {"end record disk number", set(zip, end + 4, le(1, 2)), PayloadKind::archive,
       "the archive claims to span several disks"},
      {"end record disagrees", changed(zip, zip.size() - 12), PayloadKind::archive,
       "the end of central directory record does not agree"},
      {"end record's directory offset a few bytes off", set(zip, end + 16, le(central + 3, 4)), PayloadKind::archive,
       "the end of central directory record does not agree"},
      // The ZIP64 field must hold both sizes, and lie within the extra field.
      {"ZIP64 sizes one byte past the extra field", with_zip64_sizes(one, 16, 15), PayloadKind::archive,
       "the entry \"/a.txt\" lacks the 64-bit sizes its local header announces"},
      {"ZIP64 field one byte short of the sizes", with_zip64_sizes(one, 15, 15), PayloadKind::archive,
       "the entry \"/a.txt\" lacks the 64-bit sizes its local header announces"},
      // Sizes that the archive declares are read through, never allocated.
      {"ZIP64 end record of 2^62 bytes", with_zip64_end(zip, std::uint64_t{1} << 62), PayloadKind::archive,
       "the archive ends inside its ZIP64 end record"},
      {"ZIP64 end record of 3 GiB", with_zip64_end(zip, std::uint64_t{3} << 30), PayloadKind::archive,
       "the archive ends inside its ZIP64 end record"},
      {"bytes after the end record", zip + "tail", PayloadKind::archive, "more data follows the archive's end record"},
      {"not an archive", "plain text", PayloadKind::archive, "unexpected bytes at offset 0"},
  };
  for (const auto& c : cases) {
    PayloadReport report = inspect(c.bytes, c.kind, c.piece);
    EXPECT_TRUE(report.problem.starts_with(c.problem)) << c.name << ": " << report.problem;
    EXPECT_FALSE(report.decoded_size) << c.name;
    // The hash and size still cover the whole payload.
    EXPECT_EQ(report.size, c.bytes.size()) << c.name;
  }
}

// One entry of a stored archive built by hand, with what the archives of prepare never hold.
struct HandEntry {
  std::string name;
  std::uint32_t mode = 0100644;
  std::uint16_t made_by = 0x032E; // Unix, 4.6
  std::string content = "x";
};

// A stored ZIP archive of `entries`, consistent in every record.
std::string hand_archive(const std::vector<HandEntry>& entries) {
  std::string local;
  std::string central;
  for (const HandEntry& e : entries) {
    const std::uint32_t crc = crc32_update(0, e.content.data(), e.content.size());
    const std::string common = le(20, 2) + le(0, 2) + le(0, 2) + le(0, 2) + le(0x21, 2) + le(crc, 4) +
                               le(e.content.size(), 4) + le(e.content.size(), 4) + le(e.name.size(), 2) + le(0, 2);
    central += le(0x02014b50, 4) + le(e.made_by, 2) + common + le(0, 2) + le(0, 2) + le(0, 2) +
               le(std::uint64_t{e.mode} << 16, 4) + le(local.size(), 4) + e.name;
    local += le(0x04034b50, 4) + common + e.name + e.content;
  }
  return local + central + le(0x06054b50, 4) + le(0, 2) + le(0, 2) + le(entries.size(), 2) + le(entries.size(), 2) +
         le(central.size(), 4) + le(local.size(), 4) + le(0, 2);
}

// An archive that unpacks outside the install location, over another of its files, as a link or with set-id bits
// is refused as a careful device refuses it; what prepare writes (a leading "/") and harmless look-alikes pass.
TEST_F(Inspect, ArchiveEntriesADeviceMustNotUnpack) {
  const struct {
    std::string what;
    std::vector<HandEntry> entries;
    std::string problem; // how it begins; empty: the archive passes
  } cases[] = {
      {"names as prepare writes them", {{"/etc/app.conf"}, {"/opt/app/run.sh", 0100755}}, ""},
      {"a relative name and look-alikes of \"..\"", {{"etc/app.conf"}, {"/a/..b/..."}, {"/./c.."}}, ""},
      {"climbing out",
       {{"../../../../etc/cron.d/evil"}},
       "the entry \"../../../../etc/cron.d/evil\" leaves the install location"},
      {"climbing out from below", {{"/opt/../../evil"}}, "the entry \"/opt/../../evil\" leaves the install location"},
      {"ending in \"..\"", {{"/opt/.."}}, "the entry \"/opt/..\" leaves the install location"},
      {"backslashes", {{"..\\..\\evil"}}, "the entry \"..\\\\..\\\\evil\" has a backslash in its name"},
      {"a NUL", {{std::string("/etc/a\0.conf", 12)}}, "the entry \"/etc/a\\0.conf\" has a NUL byte in its name"},
      {"a directory", {{"/etc/"}}, "the entry \"/etc/\" names a directory, not a file"},
      {"a name twice", {{"/a"}, {"/b"}, {"/a"}}, "the archive holds two entries that unpack to \"/a\""},
      {"one place named two ways", {{"/x/a"}, {"x//./a"}}, "the archive holds two entries that unpack to \"x//./a\""},
      {"the first repeat is told",
       {{"/b"}, {"/a"}, {"/a"}, {"/b"}},
       "the archive holds two entries that unpack to \"/a\""},
      // A device cannot make "/x" a file and a directory: which one it keeps depends on its extractor.
      {"a file and an entry below it",
       {{"/x"}, {"/x/y"}},
       "the archive holds the file \"/x\" and the entry \"/x/y\" below it; a device cannot unpack both"},
      {"an entry deep below a later file",
       {{"/opt/app/bin/run"}, {"/opt/app"}},
       "the archive holds the file \"/opt/app\" and the entry \"/opt/app/bin/run\" below it"},
      {"a file below one named another way",
       {{"x"}, {"//./x/./y"}},
       "the archive holds the file \"//./x\" and the entry"},
      {"directories shared, and names that only begin alike",
       {{"/a/b/c"}, {"/a/b/d"}, {"/a/e"}, {"/x"}, {"/xy/z"}, {"/x.d/y"}, {"/w/x"}, {"/a/b/c.d"}},
       ""},
      {"a symbolic link", {{"/etc/passwd", 0120777}}, "the entry \"/etc/passwd\" has the mode 0120777, which is not"},
      {"a directory mode", {{"/d", 040755}}, "the entry \"/d\" has the mode 040755, which is not that of a regular"},
      {"set-user-id", {{"/bin/su", 0104755}}, "the entry \"/bin/su\" has the mode 0104755, which sets the user"},
      {"set-group-id", {{"/bin/sg", 0102755}}, "the entry \"/bin/sg\" has the mode 0102755, which sets the user"},
      {"no Unix mode", {{"/a", 0, 0x0014}}, "the entry \"/a\" has no Unix file mode (it was made on host system 0)"},
  };
  for (const auto& c : cases) {
    const std::string zip = hand_archive(c.entries);
    const PayloadReport report = inspect(zip, PayloadKind::archive, 5);
    if (c.problem.empty()) {
      EXPECT_EQ(report.problem, "") << c.what;
      EXPECT_EQ(report.decoded_size, c.entries.size()) << c.what;
    } else {
      EXPECT_TRUE(report.problem.starts_with(c.problem)) << c.what << ": " << report.problem;
      EXPECT_FALSE(report.decoded_size) << c.what;
    }
    EXPECT_EQ(report.size, zip.size()) << c.what;
  }
}

// An archive beyond 4 GiB as prepare writes it: "/big" of 0xFFFFFFFF zero bytes with its sizes in ZIP64 fields,
// then "/second" at an offset past 32 bits, so that the central directory's offsets and the end records need
// the ZIP64 forms too. The writer makes it sparse; its zeros are made on the fly as the inspector reads it through
// in fixed pieces.
TEST_F(Inspect, ArchiveBeyondFourGiBPasses) {
  constexpr std::uint64_t k_big = 0xFFFFFFFF;
  constexpr std::size_t k_head = 30 + 4 + 20; // the local header of "/big" with its ZIP64 sizes
  const fs::path big = box.write("tree/big", "");
  ASSERT_EQ(::truncate(big.c_str(), k_big), 0);
  auto written = write_zip_archive(box.work() / "tree", {big, box.write("tree/second", "x")});
  ASSERT_TRUE(written) << written.error().message();
  std::ifstream file(*written, std::ios::binary);
  std::string head(k_head, '\0');
  file.read(head.data(), k_head);
  file.seekg(static_cast<std::streamoff>(k_head + k_big));
  const std::string tail{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  ASSERT_EQ(k_head + k_big + tail.size(), fs::file_size(*written));

  class Source final : public ByteSource {
  public:
    Source(const std::string& head, const std::string& tail) : m_head(head), m_tail(tail) {}
    Result<std::size_t> read(char* buffer, std::size_t size) override {
      std::size_t n = 0;
      if (m_at < m_head.size()) {
        n = std::min(size, m_head.size() - m_at);
        std::copy_n(m_head.data() + m_at, n, buffer);
      } else if (m_at < m_head.size() + k_big) {
        n = static_cast<std::size_t>(std::min<std::uint64_t>(size, m_head.size() + k_big - m_at));
        std::memset(buffer, 0, n);
      } else {
        const std::size_t in_tail = static_cast<std::size_t>(m_at - m_head.size() - k_big);
        n = std::min(size, m_tail.size() - in_tail);
        std::copy_n(m_tail.data() + in_tail, n, buffer);
      }
      m_at += n;
      return n;
    }

  private:
    const std::string& m_head;
    const std::string& m_tail;
    std::uint64_t m_at = 0;
  } source(head, tail);
  auto report = inspect_payload(source, PayloadKind::archive);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->problem, "");
  EXPECT_EQ(report->decoded_size, k_big + 1);
  EXPECT_EQ(report->size, fs::file_size(*written));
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
