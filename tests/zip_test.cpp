/*
 * Tests the CRC-32 routine and the stored (uncompressed) zip writer at the level of bytes, paths
 * and error messages. Archives are written into a sandbox from an explicit file list, then parsed
 * by a small reader here that shares no code with the writer, and in several tests also by the
 * system's unzip. The reader starts at the end record, finds the central directory, and from each
 * directory entry goes to the local header and data. Other tests pin down path and entry naming,
 * reproducible output, the state left after a failure, and the 64-bit records.
 */
#include "assets/crc32.hpp"
#include "assets/zip.hpp"

#include "support/sandbox.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace cvk::assets {
namespace {

namespace fs = std::filesystem;

// Builds a little-endian value from its highest byte down: bytes 21 00 at width 2 give 0x0021.
// Width must not exceed 4, as the result is cut to 32 bits. Reading through at() makes an offset
// past the end throw instead of returning stray memory.
std::uint32_t le(const std::string& b, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b.at(at + static_cast<std::size_t>(i)));
  return static_cast<std::uint32_t>(v);
}
// Joins two 32-bit halves, low half first. The high half is widened before the shift because
// shifting a 32-bit value by 32 is undefined.
std::uint64_t le64(const std::string& b, std::size_t at) {
  return le(b, at, 4) | (static_cast<std::uint64_t>(le(b, at + 4, 4)) << 32);
}

// One entry as read back from the archive's bytes: central directory fields checked against the local header.
struct ReadEntry {
  std::string name;
  std::uint16_t flags = 0;
  std::uint32_t crc = 0;
  std::uint32_t size = 0;
  std::uint16_t needed = 0;
  std::uint64_t offset = 0;
  std::string data;
};

// Entries keep central directory order, which the tests match by index against the files they
// passed in.
struct ReadArchive {
  std::vector<ReadEntry> entries;
  bool zip64_end = false;
};

// An independent reader of the stored archives written here; every fixed field is asserted on the way.
ReadArchive read_archive(const std::string& b) {
  // The checks below are EXPECT, not ASSERT, because gtest's fatal assertions need a function
  // returning void.
  ReadArchive out;
  EXPECT_GE(b.size(), 22u);
  // The end record is 22 bytes when its comment is empty, so it can be addressed from the end
  // without searching; the zero length at +20 confirms that.
  const std::size_t eocd = b.size() - 22; // no archive comment
  EXPECT_EQ(le(b, eocd, 4), 0x06054b50u);
  EXPECT_EQ(le(b, eocd + 20, 2), 0u);
  std::uint64_t count = le(b, eocd + 10, 2);
  EXPECT_EQ(le(b, eocd + 8, 2), count);
  std::uint64_t cd_size = le(b, eocd + 12, 4);
  std::uint64_t cd_offset = le(b, eocd + 16, 4);
  // A 20-byte locator directly before the end record announces the 64-bit form. The eocd >= 20
  // test keeps the subtraction from wrapping for an empty archive, where eocd is 0.
  if (eocd >= 20 && le(b, eocd - 20, 4) == 0x07064b50u) {
    out.zip64_end = true;
    // The locator holds the position of the 64-bit end record 8 bytes in, hence eocd - 20 + 8 =
    // eocd - 12. The count, size and offset read from that record replace the narrower ones.
    std::size_t z = static_cast<std::size_t>(le64(b, eocd - 12));
    EXPECT_EQ(le(b, z, 4), 0x06064b50u);
    // The record's length field leaves out its own first 12 bytes: 56 - 12 = 44.
    EXPECT_EQ(le64(b, z + 4), 44u);
    EXPECT_EQ(le(b, z + 12, 2), 0x032Eu);
    EXPECT_EQ(le(b, z + 14, 2), 45u);
    count = le64(b, z + 32);
    cd_size = le64(b, z + 40);
    cd_offset = le64(b, z + 48);
    EXPECT_EQ(z, cd_offset + cd_size);
  } else {
    EXPECT_EQ(eocd, cd_offset + cd_size);
  }
  std::size_t p = static_cast<std::size_t>(cd_offset);
  for (std::uint64_t i = 0; i < count; ++i) {
    ReadEntry e;
    EXPECT_EQ(le(b, p, 4), 0x02014b50u);
    EXPECT_EQ(le(b, p + 4, 2), 0x032Eu) << "version made by";
    e.needed = static_cast<std::uint16_t>(le(b, p + 6, 2));
    e.flags = static_cast<std::uint16_t>(le(b, p + 8, 2));
    EXPECT_EQ(le(b, p + 10, 2), 0u) << "stored";
    EXPECT_EQ(le(b, p + 12, 2), 0u) << "DOS time";
    EXPECT_EQ(le(b, p + 14, 2), 0x0021u) << "DOS date";
    e.crc = le(b, p + 16, 4);
    e.size = le(b, p + 20, 4);
    EXPECT_EQ(le(b, p + 24, 4), e.size);
    std::size_t name_len = le(b, p + 28, 2);
    std::size_t extra_len = le(b, p + 30, 2);
    EXPECT_EQ(le(b, p + 32, 2), 0u) << "comment";
    EXPECT_EQ(le(b, p + 34, 2), 0u) << "disk";
    EXPECT_EQ(le(b, p + 36, 2), 0u) << "internal attributes";
    EXPECT_EQ(le(b, p + 38, 4), 0x81A40000u) << "external attributes";
    e.offset = le(b, p + 42, 4);
    e.name = b.substr(p + 46, name_len);
    // Only the offset is ever widened. The extra field is then a 2-byte id, a 2-byte length of 8
    // and the 8-byte offset, 12 bytes in all, while the 32-bit offset field holds all ones as a
    // marker.
    if (extra_len > 0) {
      EXPECT_EQ(e.offset, 0xFFFFFFFFu);
      EXPECT_EQ(extra_len, 12u);
      EXPECT_EQ(le(b, p + 46 + name_len, 2), 1u);
      EXPECT_EQ(le(b, p + 48 + name_len, 2), 8u);
      e.offset = le64(b, p + 50 + name_len);
      EXPECT_EQ(e.needed, 45u);
    } else {
      EXPECT_EQ(e.needed, 20u);
    }
    // The fixed part is 46 bytes, so a name of 6 characters without an extra field moves p by 52.
    // The entry comment needs no term, being checked as empty above.
    p += 46 + name_len + extra_len;

    std::size_t l = static_cast<std::size_t>(e.offset);
    EXPECT_EQ(le(b, l, 4), 0x04034b50u);
    EXPECT_EQ(le(b, l + 4, 2), e.needed);
    EXPECT_EQ(le(b, l + 6, 2), e.flags);
    EXPECT_EQ(le(b, l + 8, 2), 0u);
    EXPECT_EQ(le(b, l + 10, 2), 0u);
    EXPECT_EQ(le(b, l + 12, 2), 0x0021u);
    // CRC and sizes must already stand in the local header, not in a descriptor after the data.
    EXPECT_EQ(le(b, l + 14, 4), e.crc);
    EXPECT_EQ(le(b, l + 18, 4), e.size);
    EXPECT_EQ(le(b, l + 22, 4), e.size);
    EXPECT_EQ(le(b, l + 26, 2), name_len);
    EXPECT_EQ(le(b, l + 28, 2), 0u) << "no local extra field";
    EXPECT_EQ(b.substr(l + 30, name_len), e.name);
    // Data follows the 30-byte local header and the name directly, because the local extra field
    // was checked to be empty.
    e.data = b.substr(l + 30 + name_len, e.size);
    out.entries.push_back(std::move(e));
  }
  // Walking count entries must end exactly where the directory does, so neither a gap nor a
  // surplus record passes.
  EXPECT_EQ(p, cd_offset + cd_size);
  return out;
}

// A second opinion from a separate implementation: unzip -t reads every entry and verifies its
// CRC.
void expect_unzip_ok(const test::Sandbox& box, const fs::path& archive) {
  test::RunResult r = test::run_program(box, {"/usr/bin/unzip", "-t", archive.string()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("No errors detected"), std::string::npos) << r.out;
}

// Generator with a fixed seed, so each run gets the same bytes. Unsigned overflow wraps by
// definition, and bits 16 to 23 are taken because the low bits of such a generator repeat quickly.
std::string binary_bytes(std::size_t size) {
  std::string s(size, '\0');
  std::uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

// Passing one call's result into the next must equal a single call over all the data, with 0 as
// the starting value.
TEST(Crc32, KnownAnswersInAnyChunking) {
  const struct {
    std::string data;
    std::uint32_t crc;
  } cases[] = {
      {"", 0x00000000u},
      {"a", 0xE8B7BE43u},
      {"123456789", 0xCBF43926u},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
      {std::string(1000, '\0'), 0x060B1780u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crc32_update(0, c.data.data(), c.data.size()), c.crc) << c.data.size();
    for (std::size_t cut : {std::size_t{1}, std::size_t{7}, std::size_t{17}}) {
      // A cut equal to the length is kept and tests an empty second chunk, as with "a" cut at 1.
      if (cut > c.data.size()) continue;
      std::uint32_t crc = crc32_update(0, c.data.data(), cut);
      EXPECT_EQ(crc32_update(crc, c.data.data() + cut, c.data.size() - cut), c.crc) << "cut " << cut;
    }
  }
}

// Only the last extension gives way to .zip, so a.b.c becomes a.b.zip, and a leading dot does not
// count as one. Paths without a usable final name come back unchanged, as does dir.zip, whose
// archive path equals the target.
TEST(ZipArchive, ArchivePaths) {
  const struct {
    fs::path target;
    fs::path archive;
  } cases[] = {
      {"build/rootfs", "build/rootfs.zip"}, {"out/app.bin", "out/app.zip"}, {"dist/.hidden", "dist/.hidden.zip"},
      {"localfs", "localfs.zip"},           {"localfs/", "localfs.zip"},   {"a.b.c", "a.b.zip"},
      {"/abs/tree", "/abs/tree.zip"},       {".", "."},                   {"..", ".."},
      {"/", "/"},                           {"a/..", "a/.."},             {"dir.zip", "dir.zip"},
  };
  for (const auto& c : cases) EXPECT_EQ(zip_archive_path(c.target), c.archive) << c.target;
}

// Names are relative to the target with a leading slash. Doubled slashes and dot segments are
// resolved, and ".." stops at the root, so t/../../b yields /b. A byte that is not valid UTF-8
// becomes U+FFFD, the three bytes ef bf bd.
TEST(ZipArchive, EntryNames) {
  const struct {
    fs::path target;
    fs::path file;
    std::string name;
  } cases[] = {
      {"dist", "dist/etc/app.conf", "/etc/app.conf"},
      {"dist/", "dist/a.txt", "/a.txt"},
      {"./dist", "./dist/sub/b.bin", "/sub/b.bin"},
      {".", "./x", "/x"},
      {"/srv/t", "/srv/t/a//b", "/a/b"},
      {"t", "t/a/../b", "/b"},
      {"t", "t/../../b", "/b"},
      {"t", "t/bad\xff", "/bad\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(zip_entry_name(c.target, c.file).value(), c.name) << c.file;
  Result<std::string> outside = zip_entry_name("dist", "other/a");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message(), "prefix not found");
}

TEST(ZipArchive, EntriesReadBackWithTheirFieldsAndPassUnzip) {
  test::Sandbox box;
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a.txt", "hello\n"},
      {"sub/b.bin", binary_bytes(3 * 1024 * 1024 + 5)}, // larger than the output buffer
      {"sub/empty", ""},
      {"sub/gr\xc3\xbc\xc3\x9f" "e.txt", "non-ASCII name"},
      {"z.txt", "last"},
  };
  std::vector<fs::path> list;
  for (const auto& [rel, data] : files) list.push_back(box.write("tree/" + rel, data));
  // This directory is not in the list, and the entry count below confirms that it leaves no trace
  // in the archive.
  fs::create_directories(box.work() / "tree/empty-dir");

  Result<fs::path> archive = write_zip_archive(box.work() / "tree", list);
  ASSERT_TRUE(archive) << archive.error().message();
  EXPECT_EQ(*archive, box.work() / "tree.zip");
  expect_unzip_ok(box, *archive);

  ReadArchive read = read_archive(box.read(*archive));
  EXPECT_FALSE(read.zip64_end);
  ASSERT_EQ(read.entries.size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const ReadEntry& e = read.entries[i];
    EXPECT_EQ(e.name, "/" + files[i].first);
    // Index 3 is the one non-ASCII name; bit 11 (0x0800) marks a name as UTF-8.
    EXPECT_EQ(e.flags, i == 3 ? 0x0800u : 0u) << e.name;
    EXPECT_EQ(e.size, files[i].second.size());
    // Compared through EXPECT_TRUE so that a mismatch does not print 3 MiB of binary data.
    EXPECT_TRUE(e.data == files[i].second) << e.name;
    EXPECT_EQ(e.crc, crc32_update(0, files[i].second.data(), files[i].second.size()));
  }

  // Empty tree: only the end record.
  fs::create_directories(box.work() / "void");
  Result<fs::path> empty = write_zip_archive(box.work() / "void", {});
  ASSERT_TRUE(empty);
  std::string bytes = box.read(*empty);
  // The length 4 is given explicitly, and 4 + 18 zero bytes make up the 22-byte end record.
  EXPECT_EQ(bytes, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
}

// Both lists use the same order, and names are relative to the target, so the differing roots
// "one" and "two" do not reach the bytes.
TEST(ZipArchive, IdenticalTreesGiveIdenticalBytes) {
  test::Sandbox box;
  std::vector<fs::path> one;
  std::vector<fs::path> two;
  for (const char* rel : {"etc/app.conf", "bin/run.sh", "data"}) {
    one.push_back(box.write(std::string("one/") + rel, std::string(rel) + " content"));
    two.push_back(box.write(std::string("two/") + rel, std::string(rel) + " content"));
  }
  // Different times and permissions must not show.
  ::chmod(two[1].c_str(), 0755);
  fs::last_write_time(two[0], fs::last_write_time(two[0]) - std::chrono::hours(24 * 400));
  auto a = write_zip_archive(box.work() / "one", one);
  auto b = write_zip_archive(box.work() / "two", two);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(box.read(*a), box.read(*b));
  // A second run over an existing archive replaces it whole.
  box.write("one.zip", std::string(100000, 'x'));
  // The 100,000 bytes of filler are longer than the new archive, so writing over them without
  // truncation would leave a tail. The archive of the second tree was not touched and serves as
  // the reference.
  ASSERT_TRUE(write_zip_archive(box.work() / "one", one));
  EXPECT_EQ(box.read(*a), box.read(*b));
}

// A failing file ends the run with an error, yet what remains on disk must be a complete archive
// that read_archive and unzip accept. The "never" file after each failing one would raise the
// entry count if writing went on.
TEST(ZipArchive, FailuresCloseTheArchiveOffWithTheEntriesBegun) {
  test::Sandbox box;
  fs::path first = box.write("t/first", "kept");
  fs::create_directories(box.work() / "t/dir");
  fs::path sparse = box.work() / "t/huge.img";
  {
    fs::path f = box.write("t/huge.img", "");
    // Extending the empty file gives 0x100000000 bytes, while a 32-bit size field ends at
    // 0xFFFFFFFF.
    ASSERT_EQ(::truncate(f.c_str(), 0x100000000LL), 0); // one byte over the limit, no disk used
  }
  const struct {
    std::string what;
    std::vector<fs::path> files;
    std::string message;
    std::size_t entries;
    bool last_empty;
  } cases[] = {
      {"duplicate after lossy conversion",
       {first, box.write("t/a\xff", "1"), box.write("t/a\xfe", "2"), box.write("t/never", "3")},
       "invalid Zip archive: Duplicate filename", 2, false},
      {"file over 4 GiB is withdrawn", {first, sparse, box.work() / "t/never"}, "Large file option has not been set",
       1, false},
      {"missing file stays empty", {first, box.work() / "t/missing", box.work() / "t/never"},
       "No such file or directory (os error 2)", 2, true},
      {"unreadable file stays empty", {first, box.work() / "t/dir", box.work() / "t/never"},
       "Is a directory (os error 21)", 2, true},
  };
  // Every case writes the same t.zip, so each result also depends on the previous archive being
  // replaced.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Result<fs::path> archive = write_zip_archive(box.work() / "t", c.files);
    ASSERT_FALSE(archive);
    EXPECT_EQ(archive.error().message(), c.message);
    std::string bytes = box.read(box.work() / "t.zip");
    // Small enough to show that no content of the huge file was left behind when its entry was
    // withdrawn.
    EXPECT_LT(bytes.size(), 1000u);
    ReadArchive read = read_archive(bytes);
    ASSERT_EQ(read.entries.size(), c.entries);
    EXPECT_EQ(read.entries[0].data, "kept");
    if (c.last_empty) {
      EXPECT_EQ(read.entries.back().size, 0u);
      EXPECT_EQ(read.entries.back().crc, 0u);
    }
    test::RunResult r = test::run_program(box, {"/usr/bin/unzip", "-t", (box.work() / "t.zip").string()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  }
}

// An archive path equal to the target must be refused before anything is opened for writing, or
// the input would be lost.
TEST(ZipArchive, ArchiveThatWouldBeTheTargetIsRefused) {
  test::Sandbox box;
  fs::path target = box.write("image.zip", "not to be touched");
  Result<fs::path> archive = write_zip_archive(target, {});
  ASSERT_FALSE(archive);
  EXPECT_NE(archive.error().message().find("is the target itself"), std::string::npos);
  EXPECT_EQ(box.read(target), "not to be touched");
}

TEST(ZipArchive, SixtyFourBitRecordsPastTheLimits) {
  // The same code path as an archive past 4 GiB or 65,535 entries, reached with lowered switch points.
  test::Sandbox box;
  std::vector<fs::path> list;
  for (int i = 0; i < 6; ++i) list.push_back(box.write("t/f" + std::to_string(i), std::string(60, 'a' + i)));
  // Each entry takes 30 + 3 + 60 = 93 bytes ahead of the directory, so entry 0 starts at 0 and
  // entry 5 at 465, on either side of 100. Six entries also exceed 2.
  Result<fs::path> archive = write_zip_archive(box.work() / "t", list, ZipLimits{100, 2});
  ASSERT_TRUE(archive) << archive.error().message();
  expect_unzip_ok(box, *archive);
  ReadArchive read = read_archive(box.read(*archive));
  EXPECT_TRUE(read.zip64_end);
  ASSERT_EQ(read.entries.size(), 6u);
  // Needing 64-bit support is decided per entry: one with a small offset keeps version 20 even in
  // an archive that has the 64-bit end record.
  EXPECT_EQ(read.entries[0].needed, 20u);
  EXPECT_EQ(read.entries[5].needed, 45u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(read.entries[static_cast<std::size_t>(i)].data, std::string(60, 'a' + i));
}

} // namespace
} // namespace cvk::assets
