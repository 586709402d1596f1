/*
 * Writes ZIP archives from small trees and checks them byte by byte with a reader of its own, then
 * with unzip, Python and sha256sum. The reader starts at the end record, finds the central
 * directory from there and compares each directory entry with its local header, so a test needs
 * only the names, data and sizes it expects. Further tests cover archive and entry names,
 * permissions, failures that must leave earlier files alone, and the limits where ZIP64 records
 * begin. Sparse files keep the cases of about 4 GiB cheap, and each test works in its own sandbox.
 */
#include "assets/crc32.hpp"
#include "assets/inspect.hpp"
#include "assets/zip.hpp"
#include "util/files.hpp"

#include "support/sandbox.hpp"
#include "support/test_data.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace cvk::assets {
namespace {

namespace fs = std::filesystem;

// Reads a little-endian number by starting at its highest byte: the bytes 50 4B 05 06 give
// 0x06054B50. Widths up to 8 fit the result, and at() throws on a position past the end instead of
// reading there.
std::uint64_t le(const std::string& b, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i)
    v = (v << 8) | static_cast<unsigned char>(b.at(at + static_cast<std::size_t>(i)));
  return v;
}

// The largest value of a 16- or 32-bit field is reserved as a marker meaning that the real value
// is in a ZIP64 record. A value equal to the marker therefore needs ZIP64 too, which is why the
// comparisons below use >= and not >.
constexpr std::uint64_t k_m16 = 0xFFFF;
constexpr std::uint64_t k_m32 = 0xFFFFFFFF;

// Random access to an archive on disk, so that archives of 4 GiB (sparse) are read without holding them.
class ArchiveFile {
public:
  // The object owns the descriptor until its destructor closes it. A failed open shows up as a
  // failed fstat, after which the zeroed st leaves the size at 0.
  explicit ArchiveFile(const fs::path& path) : m_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    struct stat st {};
    EXPECT_EQ(::fstat(m_fd, &st), 0) << path;
    m_size = static_cast<std::uint64_t>(st.st_size);
  }
  ~ArchiveFile() { ::close(m_fd); }
  std::uint64_t size() const { return m_size; }
  // pread takes its own offset and leaves the file position alone, so reads may come in any order.
  // A short read fails the expectation and leaves zero bytes in the rest of the result.
  std::string at(std::uint64_t offset, std::size_t n) const {
    std::string out(n, '\0');
    EXPECT_EQ(::pread(m_fd, out.data(), n, static_cast<off_t>(offset)), static_cast<ssize_t>(n)) << offset;
    return out;
  }
  std::uint64_t u(std::uint64_t offset, int width) const {
    return le(at(offset, static_cast<std::size_t>(width)), 0, width);
  }

private:
  int m_fd;
  std::uint64_t m_size = 0;
};

// One entry as read back from the archive: central directory fields checked against the local header.
struct ReadEntry {
  std::string name;
  std::uint16_t flags = 0;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  // Version needed to extract: 45 for an entry with ZIP64 fields, 20 for the others.
  std::uint16_t needed = 0;
  std::uint64_t offset = 0;
  // Set from the real size, not from the directory's field. An entry that needs ZIP64 only for its
  // offset has its size field at the marker as well, yet this stays false.
  bool zip64_sizes = false;
  std::string data; // read for entries up to 64 MiB
};

// The fields of the end records as written, and the values they stand for.
struct ReadEnd {
  std::uint64_t count16 = 0;
  std::uint64_t size32 = 0;
  std::uint64_t offset32 = 0;
  bool zip64 = false;
  // These three come from the ZIP64 end record if there is one, and otherwise repeat the short
  // fields above.
  std::uint64_t count = 0;
  std::uint64_t directory_size = 0;
  std::uint64_t directory_offset = 0;
};

struct ReadArchive {
  std::vector<ReadEntry> entries;
  ReadEnd end;
};

// An independent reader of the stored archives written here. Every 16- and 32-bit field must hold its value
// below the marker and the marker itself from there on, with the value in the ZIP64 records exactly then.
ReadArchive read_archive(const fs::path& path) {
  // The function returns a value, so only the non-fatal EXPECT checks can be used: a mismatch is
  // recorded and reading goes on with what the archive says.
  ArchiveFile f(path);
  ReadArchive out;
  ReadEnd& end = out.end;
  EXPECT_GE(f.size(), 22u);
  const std::uint64_t eocd = f.size() - 22; // no archive comment
  EXPECT_EQ(f.u(eocd, 4), 0x06054b50u);
  EXPECT_EQ(f.u(eocd + 4, 2), 0u);
  EXPECT_EQ(f.u(eocd + 6, 2), 0u);
  end.count16 = f.u(eocd + 10, 2);
  EXPECT_EQ(f.u(eocd + 8, 2), end.count16);
  end.size32 = f.u(eocd + 12, 4);
  end.offset32 = f.u(eocd + 16, 4);
  EXPECT_EQ(f.u(eocd + 20, 2), 0u);
  // The ZIP64 locator is the 20 bytes right before the end record. The size test comes first
  // because eocd is unsigned: in an empty archive of 22 bytes it is 0, and subtracting 20 would
  // wrap around.
  end.zip64 = eocd >= 20 && f.u(eocd - 20, 4) == 0x07064b50u;
  if (end.zip64) {
    EXPECT_EQ(f.u(eocd - 16, 4), 0u) << "disk of the ZIP64 end record";
    EXPECT_EQ(f.u(eocd - 4, 4), 1u) << "number of disks";
    // The locator starts at eocd - 20 and holds the offset of the ZIP64 end record at its byte 8,
    // hence eocd - 12. That record is 56 bytes long and must end where the locator begins.
    const std::uint64_t z = f.u(eocd - 12, 8);
    EXPECT_EQ(z, eocd - 20 - 56);
    EXPECT_EQ(f.u(z, 4), 0x06064b50u);
    // The record's length field leaves out the signature and itself, 4 + 8 bytes, so 56 becomes
    // 44.
    EXPECT_EQ(f.u(z + 4, 8), 44u);
    EXPECT_EQ(f.u(z + 12, 2), 0x032Eu);
    EXPECT_EQ(f.u(z + 14, 2), 45u);
    EXPECT_EQ(f.u(z + 16, 4), 0u);
    EXPECT_EQ(f.u(z + 20, 4), 0u);
    end.count = f.u(z + 32, 8);
    EXPECT_EQ(f.u(z + 24, 8), end.count);
    end.directory_size = f.u(z + 40, 8);
    end.directory_offset = f.u(z + 48, 8);
    EXPECT_EQ(z, end.directory_offset + end.directory_size);
    EXPECT_TRUE(end.count >= k_m16 || end.directory_size >= k_m32 || end.directory_offset >= k_m32)
        << "ZIP64 records without a value that needs them";
  } else {
    end.count = end.count16;
    end.directory_size = end.size32;
    end.directory_offset = end.offset32;
    EXPECT_EQ(eocd, end.directory_offset + end.directory_size);
  }
  // Taking the smaller of value and marker gives the short field: a count of 65,534 stands as it
  // is, while 65,535 and 65,536 both give 0xFFFF.
  EXPECT_EQ(end.count16, std::min(end.count, k_m16));
  EXPECT_EQ(end.size32, std::min(end.directory_size, k_m32));
  EXPECT_EQ(end.offset32, std::min(end.directory_offset, k_m32));

  // Only the directory is held in memory as a whole; file data is read entry by entry further
  // down.
  const std::string directory = f.at(end.directory_offset, static_cast<std::size_t>(end.directory_size));
  const std::string& b = directory;
  // Position in the directory. Each entry moves it by 46 fixed bytes plus its name and extra
  // field, so one wrong length shifts everything after it.
  std::size_t p = 0;
  for (std::uint64_t i = 0; i < end.count; ++i) {
    ReadEntry e;
    EXPECT_EQ(le(b, p, 4), 0x02014b50u);
    EXPECT_EQ(le(b, p + 4, 2), 0x032Eu) << "version made by";
    e.needed = static_cast<std::uint16_t>(le(b, p + 6, 2));
    e.flags = static_cast<std::uint16_t>(le(b, p + 8, 2));
    EXPECT_EQ(le(b, p + 10, 2), 0u) << "stored";
    EXPECT_EQ(le(b, p + 12, 2), 0u) << "DOS time";
    EXPECT_EQ(le(b, p + 14, 2), 0x0021u) << "DOS date";
    e.crc = static_cast<std::uint32_t>(le(b, p + 16, 4));
    // Entries are stored without compression, so the compressed and the uncompressed size must be
    // equal.
    const std::uint64_t size32 = le(b, p + 20, 4);
    EXPECT_EQ(le(b, p + 24, 4), size32);
    const std::size_t name_len = le(b, p + 28, 2);
    const std::size_t extra_len = le(b, p + 30, 2);
    EXPECT_EQ(le(b, p + 32, 2), 0u) << "comment";
    EXPECT_EQ(le(b, p + 34, 2), 0u) << "disk";
    EXPECT_EQ(le(b, p + 36, 2), 0u) << "internal attributes";
    EXPECT_EQ(le(b, p + 38, 4), 0x81A40000u) << "external attributes";
    const std::uint64_t offset32 = le(b, p + 42, 4);
    e.name = b.substr(p + 46, name_len);
    e.size = size32;
    e.offset = offset32;
    std::size_t x = p + 46 + name_len;
    if (extra_len > 0) {
      EXPECT_EQ(le(b, x, 2), 1u) << "ZIP64 extended information";
      const std::size_t len = le(b, x + 2, 2);
      EXPECT_EQ(extra_len, 4 + len);
      std::size_t q = x + 4;
      // The extra field has no tags for its values: they follow in a fixed order, two 8-byte sizes
      // and then the offset, each present only if its short field is at the marker. Sizes alone
      // make 4 + 16 = 20 bytes, sizes and offset 28.
      if (size32 == k_m32) {
        e.size = le(b, q, 8);
        EXPECT_EQ(le(b, q + 8, 8), e.size);
        q += 16;
      }
      if (offset32 == k_m32) {
        e.offset = le(b, q, 8);
        q += 8;
      }
      EXPECT_EQ(q, x + extra_len) << "ZIP64 fields for exactly the fields at the marker";
      // Any entry with ZIP64 fields has its sizes there, so that Info-ZIP's unzip reads it right.
      EXPECT_EQ(size32, k_m32) << e.name;
    } else {
      EXPECT_TRUE(size32 < k_m32 && offset32 < k_m32) << "a marker without its ZIP64 field";
    }
    // Worked out from the resolved values, not from the markers, so that an extra field nobody
    // needs fails just as a missing one does.
    const bool zip64 = e.size >= k_m32 || e.offset >= k_m32;
    EXPECT_EQ(extra_len > 0, zip64) << e.name;
    EXPECT_EQ(offset32, std::min(e.offset, k_m32));
    EXPECT_EQ(e.needed, zip64 ? 45u : 20u) << e.name;
    e.zip64_sizes = e.size >= k_m32;
    p += 46 + name_len + extra_len;

    // The local header repeats the directory's fields in 30 fixed bytes before the name. It has no
    // offset field, so its sizes go to the marker only when the real size does, even where the
    // directory entry has both there.
    const std::uint64_t l = e.offset;
    const std::string local = f.at(l, 30 + name_len);
    EXPECT_EQ(le(local, 0, 4), 0x04034b50u);
    EXPECT_EQ(le(local, 4, 2), e.needed);
    EXPECT_EQ(le(local, 6, 2), e.flags);
    EXPECT_EQ(le(local, 8, 2), 0u);
    EXPECT_EQ(le(local, 10, 2), 0u);
    EXPECT_EQ(le(local, 12, 2), 0x0021u);
    EXPECT_EQ(le(local, 14, 4), e.crc);
    EXPECT_EQ(le(local, 18, 4), std::min(e.size, k_m32));
    EXPECT_EQ(le(local, 22, 4), std::min(e.size, k_m32));
    EXPECT_EQ(le(local, 26, 2), name_len);
    EXPECT_EQ(local.substr(30, name_len), e.name);
    const std::size_t local_extra = le(local, 28, 2);
    if (e.zip64_sizes) {
      // 4 bytes of tag and length, then both sizes at 8 bytes each.
      EXPECT_EQ(local_extra, 20u) << "ZIP64 sizes in the local header";
      const std::string x64 = f.at(l + 30 + name_len, 20);
      EXPECT_EQ(le(x64, 0, 2), 1u);
      EXPECT_EQ(le(x64, 2, 2), 16u);
      EXPECT_EQ(le(x64, 4, 8), e.size);
      EXPECT_EQ(le(x64, 12, 8), e.size);
    } else {
      EXPECT_EQ(local_extra, 0u) << "no local extra field";
    }
    // The limit keeps the entries of nearly 4 GiB out of memory; for those data stays empty and
    // the tests look at size and offset only.
    if (e.size <= (64u << 20)) e.data = f.at(l + 30 + name_len + local_extra, static_cast<std::size_t>(e.size));
    out.entries.push_back(std::move(e));
  }
  // Ends exactly at the directory's end if every length was right and the count left no entry
  // over.
  EXPECT_EQ(p, end.directory_size);
  return out;
}

// unzip -t reads each entry and compares its CRC without extracting anything, a second opinion
// that shares no code with read_archive.
void expect_unzip_ok(const test::Sandbox& box, const fs::path& archive) {
  test::RunResult r = test::run_program(box, {"/usr/bin/unzip", "-t", archive.string()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("No errors detected"), std::string::npos) << r.out;
}

// The last extension is replaced by .zip, or .zip is added where there is none, as for the dot
// file ".hidden". Targets without a file name of their own, such as "." and "/", come back
// unchanged, and so does "dir.zip", which already has the extension.
TEST(ZipArchive, ArchivePaths) {
  const struct {
    fs::path target;
    fs::path archive;
  } cases[] = {
      {"build/rootfs", "build/rootfs.zip"},
      {"out/app.bin", "out/app.zip"},
      {"dist/.hidden", "dist/.hidden.zip"},
      {"localfs", "localfs.zip"},
      {"localfs/", "localfs.zip"},
      {"a.b.c", "a.b.zip"},
      {"/abs/tree", "/abs/tree.zip"},
      {".", "."},
      {"..", ".."},
      {"/", "/"},
      {"a/..", "a/.."},
      {"dir.zip", "dir.zip"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(zip_archive_path(c.target), c.archive) << c.target;
}

// An entry name is the file's path below the target with a slash in front. Repeated slashes
// collapse, and ".." removes a component but cannot climb above the root, so "t/../../b" gives
// "/b". A byte that is not UTF-8 becomes the replacement character, EF BF BD.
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
  for (const auto& c : cases)
    EXPECT_EQ(zip_entry_name(c.target, c.file).value(), c.name) << c.file;
  Result<std::string> outside = zip_entry_name("dist", "other/a");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message(), "prefix not found");
}

TEST(ZipArchive, EntriesReadBackWithTheirFieldsAndPassUnzip) {
  test::Sandbox box;
  // The fourth name is split into two literals because the "e" after \x9f would otherwise be read
  // as another hex digit of the escape.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a.txt", "hello\n"},
      {"sub/b.bin", test::pseudo_random_bytes(3 * 1024 * 1024 + 5)}, // larger than the output buffer
      {"sub/empty", ""},
      {"sub/gr\xc3\xbc\xc3\x9f"
       "e.txt",
       "non-ASCII name"},
      {"z.txt", "last"},
  };
  std::vector<fs::path> list;
  for (const auto& [rel, data] : files)
    list.push_back(box.write("tree/" + rel, data));
  // It is not in the list and must not show up in the archive, which the entry count below
  // confirms.
  fs::create_directories(box.work() / "tree/empty-dir");

  Result<fs::path> archive = write_zip_archive(box.work() / "tree", list);
  ASSERT_TRUE(archive) << archive.error().message();
  EXPECT_EQ(*archive, box.work() / "tree.zip");
  expect_unzip_ok(box, *archive);

  ReadArchive read = read_archive(*archive);
  EXPECT_FALSE(read.end.zip64);
  ASSERT_EQ(read.entries.size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const ReadEntry& e = read.entries[i];
    EXPECT_EQ(e.name, "/" + files[i].first);
    // Bit 0x0800 marks a name as UTF-8. It is set only for the fourth file, index 3, the one with
    // a non-ASCII name.
    EXPECT_EQ(e.flags, i == 3 ? 0x0800u : 0u) << e.name;
    EXPECT_EQ(e.size, files[i].second.size());
    EXPECT_TRUE(e.data == files[i].second) << e.name;
    EXPECT_EQ(e.crc, crc32_update(0, files[i].second.data(), files[i].second.size()));
  }

  // Empty tree: only the end record.
  fs::create_directories(box.work() / "void");
  Result<fs::path> empty = write_zip_archive(box.work() / "void", {});
  ASSERT_TRUE(empty);
  std::string bytes = box.read(*empty);
  // The 4-byte signature and 18 zero bytes make the 22 bytes of an end record with no entries and
  // no comment.
  EXPECT_EQ(bytes, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
}

// The hash made while the archive is written is that of its bytes, also when a local header is completed after
// its chunk was written (a file larger than the chunks) and across holes.
TEST(ZipArchive, PayloadHashIsTheArchivesDigest) {
  test::Sandbox box;
  fs::path sparse = box.write("t/sparse", "head");
  ASSERT_EQ(::truncate(sparse.c_str(), 6 << 20), 0);
  // The rows are built in order, and the last one relies on it: it names "t/a" and "t/d", which
  // the rows before it have written.
  const struct {
    std::string what;
    std::vector<fs::path> files;
  } cases[] = {
      {"empty tree", {}},
      {"small files", {box.write("t/a", "a"), box.write("t/b", test::pseudo_random_bytes(70000))}},
      {"a file over several chunks",
       {box.write("t/c", "c"), box.write("t/big", test::pseudo_random_bytes(3 * 1024 * 1024 + 5)),
        box.write("t/d", "d")}},
      {"a sparse file", {box.work() / "t/a", sparse, box.work() / "t/d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Result<ZipPayload> payload = make_zip_payload(box.work() / "t", c.files);
    ASSERT_TRUE(payload) << payload.error().message();
    EXPECT_EQ(payload->path, box.work() / "t.zip");
    test::RunResult sum = test::run_program(box, {"/usr/bin/sha256sum", payload->path.string()});
    // sha256sum prints 64 hex digits before the file name, and only those are compared.
    EXPECT_EQ(payload->hash, sum.out.substr(0, 64));
    // Read before the next call, which writes to the same archive path and would replace these
    // bytes.
    const std::string bytes = box.read(payload->path);
    ASSERT_TRUE(write_zip_archive(box.work() / "t", c.files));
    EXPECT_TRUE(box.read(payload->path) == bytes) << "the same archive with and without the hash";
  }
}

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
  // Both lists name the same relative paths in the same order, so only the tree's name, the times
  // and the modes differ between the two calls.
  auto a = write_zip_archive(box.work() / "one", one);
  auto b = write_zip_archive(box.work() / "two", two);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(box.read(*a), box.read(*b));
  // A second run over an existing archive replaces it whole.
  box.write("one.zip", std::string(100000, 'x'));
  // The old content is far longer than the new archive, so a tail left over from it would break
  // the comparison.
  ASSERT_TRUE(write_zip_archive(box.work() / "one", one));
  EXPECT_EQ(box.read(*a), box.read(*b));
}

TEST(ZipArchive, FailuresLeaveNothingUnderTheArchiveName) {
  test::Sandbox box;
  fs::path first = box.write("t/first", "kept");
  fs::create_directories(box.work() / "t/dir");
  ASSERT_EQ(::mkfifo((box.work() / "t/pipe").c_str(), 0644), 0);
  fs::path huge = box.write("t/huge.img", "");
  ASSERT_EQ(::truncate(huge.c_str(), 0x100000000LL), 0); // one byte over the limit, no disk used
  const std::string t = (box.work() / "t").string();
  // In the first row the bytes FF and FE both turn into the replacement character, so two
  // different files end up with the one name "/a\xEF\xBF\xBD". Most rows put a valid file first,
  // so that the failure comes after an entry has been accepted.
  const struct {
    std::string what;
    std::vector<fs::path> files;
    std::string message;
    std::string root_cause;
  } cases[] = {
      {"duplicate after lossy conversion",
       {first, box.write("t/a\xff", "1"), box.write("t/a\xfe", "2")},
       "\"" + t + "/a\xEF\xBF\xBD\": invalid Zip archive: Duplicate filename \"/a\xEF\xBF\xBD\"",
       ""},
      {"file over 4 GiB",
       {first, huge},
       "\"" + t + "/huge.img\": Large file option has not been set (more than 4294967295 bytes)",
       ""},
      {"missing file",
       {first, box.work() / "t/missing"},
       "\"" + t + "/missing\": No such file or directory (os error 2)",
       ""},
      {"directory", {first, box.work() / "t/dir"}, "\"" + t + "/dir\": Is a directory (os error 21)", ""},
      {"FIFO", {first, box.work() / "t/pipe"}, "\"" + t + "/pipe\" is a FIFO, not a regular file", ""},
  };
  // Taken once all input files exist, so any difference seen in the loop comes from a failed
  // write.
  const std::vector<std::string> before = test::names_in(box.work());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Result<fs::path> archive = write_zip_archive(box.work() / "t", c.files);
    ASSERT_FALSE(archive);
    EXPECT_EQ(archive.error().message(), c.message);
    if (!c.root_cause.empty()) {
      EXPECT_EQ(archive.error().root_cause().message(), c.root_cause);
    }
    EXPECT_EQ(test::names_in(box.work()), before) << "no archive and no temporary file";
  }
  // An archive of an earlier run stays as it was: the manifest that names it is not rewritten either.
  box.write("t.zip", "earlier archive");
  // The first file is good and the second is missing, so the run fails partway, and the earlier
  // archive must still be complete.
  ASSERT_FALSE(write_zip_archive(box.work() / "t", {first, box.work() / "t/missing"}));
  EXPECT_EQ(box.read("t.zip"), "earlier archive");
}

// The archive is no more open than the most private file it holds: a tree with a 0600 secret gave a 0644 archive.
// It has the read and write bits that all its files have, under its temporary name as well, less the umask; until
// it is whole it is the owner's alone.
TEST(ZipArchive, ArchiveIsNoMoreOpenThanTheFilesItHolds) {
  test::Sandbox box;
  // The expected modes depend on the umask, so it is fixed here and the old value is put back at
  // the end.
  const mode_t umask_before = ::umask(022);
  // The archive's mode is 0666 limited to the bits that all files share, less the umask. 0604 and
  // 0640 share 0600; 0664 and 0666 share 0664, which a umask of 022 cuts to 0644. With no files
  // nothing limits it but the umask, which gives 0644.
  const struct {
    std::vector<mode_t> files;
    mode_t archive;
  } cases[] = {
      {{0644, 0600, 0644}, 0600},
      {{0644, 0640}, 0640},
      {{0755, 0644}, 0644},
      {{0444, 0644}, 0444},
      {{0604, 0640}, 0600},
      {{}, 0644},
      // The umask still applies.
      {{0664, 0666}, 0644},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case has its own tree because the walk further down packs whatever it finds there,
    // files of an earlier case included.
    const std::string tree = "t" + std::to_string(n++);
    SCOPED_TRACE(tree);
    std::vector<fs::path> files;
    for (mode_t mode : c.files) {
      files.push_back(box.write(tree + "/f" + std::to_string(files.size()), "content"));
      // chmod ignores the umask, so the file has exactly the mode of its row.
      ASSERT_EQ(::chmod(files.back().c_str(), mode), 0);
    }
    // Needed for the row without files, where no write has created the tree.
    fs::create_directories(box.work() / tree);
    const fs::path target = box.work() / tree;
    Result<fs::path> archive = write_zip_archive(target, files);
    ASSERT_TRUE(archive) << archive.error().message();
    struct stat st {};
    ASSERT_EQ(::stat(archive->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.archive);
    // Takes the published archive away, so that the second half starts without one.
    fs::remove(*archive);

    Result<WalkList> walk = walk_target_tree(target);
    ASSERT_TRUE(walk);
    // The batch is owned here and only lent to make_zip_payload, so it has to live until the
    // temporary file has been looked at.
    const std::unique_ptr<PendingBatch> staged = PendingBatch::create();
    Result<ZipPayload> payload = make_zip_payload(*walk, staged.get());
    ASSERT_TRUE(payload) << payload.error().message();
    ASSERT_EQ(::stat(staged->temporary_name(payload->path).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.archive) << "before it is published";
  }
  ::umask(umask_before);
}

// For a target named "image.zip" the archive path is the target's own path, as the "dir.zip" row
// of ArchivePaths shows, so writing would replace the input.
TEST(ZipArchive, ArchiveThatWouldBeTheTargetIsRefused) {
  test::Sandbox box;
  fs::path target = box.write("image.zip", "not to be touched");
  Result<fs::path> archive = write_zip_archive(target, {});
  ASSERT_FALSE(archive);
  EXPECT_NE(archive.error().message().find("is the target itself"), std::string::npos);
  EXPECT_EQ(box.read(target), "not to be touched");
}

TEST(ZipArchive, LinkAtTheArchiveNameIsReplacedNotWrittenThrough) {
  test::Sandbox box;
  fs::path victim = box.write("victim.txt", "must stay");
  fs::create_symlink(victim, box.work() / "t.zip");
  Result<fs::path> archive = write_zip_archive(box.work() / "t", {box.write("t/a", "a")});
  ASSERT_TRUE(archive) << archive.error().message();
  EXPECT_EQ(box.read(victim), "must stay");
  // The link itself gives way to a regular file, so its target is never opened for writing.
  EXPECT_FALSE(fs::is_symlink(*archive));
  expect_unzip_ok(box, *archive);
}

TEST(ZipArchive, HolesOfSparseFilesAreCopiedAsZeros) {
  // Data around and between holes of a sparse file; the archive must hold exactly the file's bytes.
  test::Sandbox box;
  fs::path file = box.write("t/sparse", "");
  // The layout is 5,000 bytes at 0, 70,000 bytes at 3 MiB and 4 bytes at 9 MiB, with holes between
  // them. The last piece ends the file at 9 MiB + 4 bytes.
  const std::string head = test::pseudo_random_bytes(5000);
  const std::string middle = test::pseudo_random_bytes(70000);
  const std::string tail = "tail";
  {
    int fd = ::open(file.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    ASSERT_EQ(::pwrite(fd, middle.data(), middle.size(), 3 << 20), static_cast<ssize_t>(middle.size()));
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), 9 << 20), static_cast<ssize_t>(tail.size()));
    ::close(fd);
  }
  fs::path trailing = box.write("t/trailing-hole", "data");
  // Here the hole runs to the end of the file with no data after it. The entry "t/after" that
  // follows in the list shows whether the archive goes on at the right offset.
  ASSERT_EQ(::truncate(trailing.c_str(), 5 << 20), 0);
  Result<fs::path> archive = write_zip_archive(box.work() / "t", {file, trailing, box.write("t/after", "after")});
  ASSERT_TRUE(archive) << archive.error().message();
  expect_unzip_ok(box, *archive);
  ReadArchive read = read_archive(*archive);
  ASSERT_EQ(read.entries.size(), 3u);
  // Read back as plain bytes, with the holes as zeros, which is what the entry and its CRC must
  // match.
  const std::string expected_sparse = box.read(file);
  const std::string expected_trailing = box.read(trailing);
  EXPECT_TRUE(read.entries[0].data == expected_sparse);
  EXPECT_EQ(read.entries[0].crc, crc32_update(0, expected_sparse.data(), expected_sparse.size()));
  EXPECT_TRUE(read.entries[1].data == expected_trailing);
  EXPECT_EQ(read.entries[1].crc, crc32_update(0, expected_trailing.data(), expected_trailing.size()));
  EXPECT_EQ(read.entries[2].data, "after");

  // The holes are not read as data and written out: the archive stays sparse, its allocated blocks far below
  // its size (where the file system keeps holes at all).
  struct stat source {};
  struct stat packed {};
  ASSERT_EQ(::stat(file.c_str(), &source), 0);
  ASSERT_EQ(::stat(archive->c_str(), &packed), 0);
  // st_blocks counts units of 512 bytes. The check runs only if the source itself turned out
  // sparse, that is, uses less than a quarter of its size on disk; elsewhere the archive cannot be
  // expected to be.
  if (source.st_blocks * 512 < source.st_size / 4) {
    EXPECT_LT(packed.st_blocks * 512, packed.st_size / 4)
        << packed.st_blocks * 512 << " bytes allocated for an archive of " << packed.st_size;
  }
}

// The counts of the end records around the 16-bit marker, with the default limits: 0xFFFF itself is the marker,
// so 65,535 entries already need the ZIP64 records.
TEST(ZipArchive, EntryCountsAroundTheSixteenBitMarker) {
  test::Sandbox box;
  std::vector<fs::path> files;
  for (int i = 0; i < 65536; ++i) {
    fs::path f = box.work() / "t" / std::to_string(i / 4096) / std::to_string(i);
    // The files are spread over 65,536 / 4,096 = 16 directories, "0" to "15", each created when
    // its first file comes up.
    if (i % 4096 == 0) fs::create_directories(f.parent_path());
    int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    files.push_back(f);
  }
  const struct {
    std::size_t count;
    bool zip64;
    std::uint64_t count16;
  } cases[] = {{65534, false, 65534}, {65535, true, 0xFFFF}, {65536, true, 0xFFFF}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " entries");
    // The first c.count files, so one set of files serves all three cases.
    std::vector<fs::path> list(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(c.count));
    Result<fs::path> archive = write_zip_archive(box.work() / "t", list);
    ASSERT_TRUE(archive) << archive.error().message();
    ReadArchive read = read_archive(*archive);
    EXPECT_EQ(read.end.zip64, c.zip64);
    EXPECT_EQ(read.end.count16, c.count16);
    EXPECT_EQ(read.end.count, c.count);
    // A directory entry takes at most 46 + 9 bytes, for a name like "/15/65535", so 65,536 of them
    // stay under 4 MB. Only the count calls for ZIP64 here, and the size and offset fields keep
    // their real values.
    EXPECT_LT(read.end.size32, k_m32) << "the directory's size is below its marker";
    EXPECT_EQ(read.end.size32, read.end.directory_size);
    EXPECT_EQ(read.end.offset32, read.end.directory_offset);
    ASSERT_EQ(read.entries.size(), c.count);
    EXPECT_EQ(read.entries.back().name, "/15/" + std::to_string(c.count - 1));
    expect_unzip_ok(box, *archive);
    // A device's check reads the ZIP64 records as they stand.
    auto opened = open_regular_file(*archive);
    ASSERT_TRUE(opened);
    // The opened descriptor is moved into the source, so opened is not used after this.
    FdSource source(std::move(*opened));
    auto report = inspect_payload(source, PayloadKind::archive);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->problem, "");
  }
}

// Sizes and offsets around the 32-bit marker, made cheap with sparse files: "/big" of `size` zero bytes, then
// "/second" holding "x". The archive is sparse too. Outside tools test "/second" (which makes them read the
// whole directory and the end records) and, at the exact size, "/big" as well.
TEST(ZipArchive, SizesAndOffsetsAroundTheThirtyTwoBitMarker) {
  test::Sandbox box;
  constexpr std::uint64_t k_big = 30 + 4;        // local header of "/big"
  constexpr std::uint64_t k_second = 30 + 7 + 1; // "/second" with its byte
  // The cases add up from these two: in the first one "/big" has 4,294,967,295 - 34 - 38 - 1 =
  // 4,294,967,222 bytes, "/second" starts 34 bytes further at 4,294,967,256, and the directory
  // follows 38 bytes later at 4,294,967,294. Only in the last case does "/big" need the 20-byte
  // extra field in its local header, which moves everything after it.
  const struct {
    std::string what;
    std::uint64_t size;
    std::uint64_t second_at;
    std::uint64_t directory;
    bool whole; // test every entry: 4 GiB read by unzip and by Python
  } cases[] = {
      {"directory one below the marker", k_m32 - k_big - k_second - 1, k_m32 - k_second - 1, k_m32 - 1, false},
      {"directory at the marker", k_m32 - k_big - k_second, k_m32 - k_second, k_m32, false},
      {"second entry at the marker", k_m32 - k_big, k_m32, k_m32 + k_second, false},
      {"entry one below the marker", k_m32 - 1, k_big + k_m32 - 1, k_big + k_m32 - 1 + k_second, false},
      {"entry at the marker", k_m32, k_big + 20 + k_m32, k_big + 20 + k_m32 + k_second, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(box.work() / "t");
    fs::path big = box.write("t/big", "");
    ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(c.size)), 0);
    Result<fs::path> archive = write_zip_archive(box.work() / "t", {big, box.write("t/second", "x")});
    ASSERT_TRUE(archive) << archive.error().message();
    ReadArchive read = read_archive(*archive);
    ASSERT_EQ(read.entries.size(), 2u);
    EXPECT_EQ(read.entries[0].size, c.size);
    EXPECT_EQ(read.entries[0].zip64_sizes, c.size >= k_m32);
    EXPECT_EQ(read.entries[1].offset, c.second_at);
    EXPECT_EQ(read.entries[1].data, "x");
    EXPECT_EQ(read.end.directory_offset, c.directory);
    // With two entries and a tiny directory, the directory's offset alone decides about the ZIP64
    // end records.
    EXPECT_EQ(read.end.zip64, c.directory >= k_m32);

    std::vector<std::string> unzip{"/usr/bin/unzip", "-t", archive->string()};
    // Naming one entry saves unzip from reading the 4 GiB of zeros in "/big".
    if (!c.whole) unzip.push_back("/second");
    test::RunResult r = test::run_program(box, unzip);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // A warning counts as a failure even if the exit code is 0.
    EXPECT_EQ(r.out.find("warning"), std::string::npos) << r.out;
    test::RunResult py =
        test::run_program(box, {"/usr/bin/python3", "-c",
                                "import sys, zipfile\n"
                                "z = zipfile.ZipFile(sys.argv[1])\n"
                                "assert z.read('/second') == b'x'\n"
                                "if sys.argv[2] == 'whole': assert z.testzip() is None\n"
                                "print([(i.filename, i.file_size, i.header_offset) for i in z.infolist()])\n",
                                archive->string(), c.whole ? "whole" : "second"});
    EXPECT_EQ(py.exit_code, 0) << py.out << py.err;
    // The output is compared as a whole, so Python must see both names, sizes and header offsets
    // as expected, with "/big" at offset 0.
    EXPECT_EQ(py.out,
              "[('/big', " + std::to_string(c.size) + ", 0), ('/second', 1, " + std::to_string(c.second_at) + ")]\n");
    fs::remove(*archive);
  }
}

} // namespace
} // namespace cvk::assets
