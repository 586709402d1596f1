#include "assets/zip.hpp"

#include "assets/crc32.hpp"
#include "assets/paths.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <span>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

namespace cvk::assets {
namespace {

constexpr std::uint64_t k_max_entry_size = 0xFFFFFFFFu;
constexpr std::size_t k_buffer_size = 1024 * 1024;
// File data is read straight into the output buffer; below this much room the buffer is written out first.
constexpr std::size_t k_min_room = 128 * 1024;

constexpr std::uint32_t k_local_signature = 0x04034b50u;
constexpr std::uint32_t k_central_signature = 0x02014b50u;
constexpr std::uint32_t k_end_signature = 0x06054b50u;
constexpr std::uint32_t k_end64_signature = 0x06064b50u;
constexpr std::uint32_t k_locator64_signature = 0x07064b50u;
constexpr std::uint16_t k_version_made_by = 0x032E; // Unix, 4.6
constexpr std::uint16_t k_version_needed = 20;
constexpr std::uint16_t k_version_needed64 = 45;
constexpr std::uint16_t k_utf8_names = 1u << 11;
constexpr std::uint16_t k_dos_time = 0;
constexpr std::uint16_t k_dos_date = 0x0021; // 1980-01-01
constexpr std::uint32_t k_external_attributes = 0100644u << 16;
constexpr std::size_t k_local_header_size = 30;
constexpr std::size_t k_crc_field_offset = 14;

struct Entry {
  std::string name;
  std::uint64_t offset = 0;
  std::uint32_t crc = 0;
  std::uint32_t size = 0;
  std::uint16_t flags = 0;
};

// Little-endian field appender over a byte string.
class Fields {
public:
  Fields& u16(std::uint16_t v) {
    for (int i = 0; i < 2; ++i) m_bytes.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  Fields& u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) m_bytes.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  Fields& u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) m_bytes.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  Fields& text(std::string_view s) {
    m_bytes.append(s);
    return *this;
  }
  const std::string& bytes() const { return m_bytes; }

private:
  std::string m_bytes;
};

Status pwrite_all(int fd, const char* data, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_system_error());
    }
    if (n == 0) return fail("writer will not accept any more data");
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

// The archive file behind one fixed buffer. Headers that are still in the buffer are completed in place;
// older ones are completed with pwrite.
class ArchiveOutput {
public:
  explicit ArchiveOutput(Fd fd) : m_fd(std::move(fd)), m_buffer(k_buffer_size) {}

  std::uint64_t position() const { return m_flushed + m_used; }

  Status flush() {
    CVK_TRY(write_all(m_fd.get(), std::string_view(m_buffer.data(), m_used)));
    m_flushed += m_used;
    m_used = 0;
    return {};
  }

  Status append(std::string_view data) {
    while (!data.empty()) {
      if (m_used == m_buffer.size()) CVK_TRY(flush());
      std::size_t n = std::min(data.size(), m_buffer.size() - m_used);
      std::memcpy(m_buffer.data() + m_used, data.data(), n);
      m_used += n;
      data.remove_prefix(n);
    }
    return {};
  }

  // Free space at the end of the buffer to read file data into; `commit` takes what was filled.
  Result<std::span<char>> room() {
    if (m_buffer.size() - m_used < k_min_room) CVK_TRY(flush());
    return std::span<char>(m_buffer.data() + m_used, m_buffer.size() - m_used);
  }
  void commit(std::size_t n) { m_used += n; }

  Status patch(std::uint64_t offset, std::string_view data) {
    if (offset < m_flushed) {
      std::size_t on_disk = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), m_flushed - offset));
      CVK_TRY(pwrite_all(m_fd.get(), data.data(), on_disk, offset));
      data.remove_prefix(on_disk);
      offset += on_disk;
    }
    std::memcpy(m_buffer.data() + (offset - m_flushed), data.data(), data.size());
    return {};
  }

  // Drop everything from `offset` on.
  Status truncate_to(std::uint64_t offset) {
    if (offset >= m_flushed) {
      m_used = static_cast<std::size_t>(offset - m_flushed);
      return {};
    }
    if (::ftruncate(m_fd.get(), static_cast<off_t>(offset)) != 0) return fail(last_system_error());
    if (::lseek(m_fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return fail(last_system_error());
    m_flushed = offset;
    m_used = 0;
    return {};
  }

  Status finish() {
    CVK_TRY(flush());
    return m_fd.close();
  }

  int fd() const { return m_fd.get(); }

private:
  Fd m_fd;
  std::vector<char> m_buffer;
  std::size_t m_used = 0;
  std::uint64_t m_flushed = 0; // file offset of the buffer's first byte
};

bool has_high_byte(std::string_view name) {
  for (char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

class ZipWriter {
public:
  ZipWriter(const std::filesystem::path& target, ArchiveOutput& out, const struct stat& archive_stat,
            const ZipLimits& limits)
      : m_target(target), m_out(out), m_archive_stat(archive_stat), m_limits(limits) {}

  Status add(const std::filesystem::path& file) {
    CVK_TRY_ASSIGN(std::string name, zip_entry_name(m_target, file));
    if (name.size() > 0xFFFF) return fail("file name too long for a Zip archive: " + debug_quoted(name));
    if (m_names.contains(name)) return fail("invalid Zip archive: Duplicate filename");

    Entry entry;
    entry.offset = m_out.position();
    entry.flags = has_high_byte(name) ? k_utf8_names : 0;
    entry.name = std::move(name);
    Fields local;
    local.u32(k_local_signature)
        .u16(entry.offset > m_limits.max_32 ? k_version_needed64 : k_version_needed)
        .u16(entry.flags)
        .u16(0) // stored
        .u16(k_dos_time)
        .u16(k_dos_date)
        .u32(0) // CRC-32 and sizes, completed below
        .u32(0)
        .u32(0)
        .u16(static_cast<std::uint16_t>(entry.name.size()))
        .u16(0)
        .text(entry.name);
    CVK_TRY(m_out.append(local.bytes()));
    m_entries.push_back(std::move(entry));
    m_names.insert(m_entries.back().name);
    // From here on the entry is begun: a file that cannot be read leaves it in the archive, empty.

    CVK_TRY_ASSIGN(Fd input, open_file(file, O_RDONLY));
    struct stat st {};
    if (::fstat(input.get(), &st) != 0) return fail(last_system_error());
    if (st.st_dev == m_archive_stat.st_dev && st.st_ino == m_archive_stat.st_ino) {
      return fail(debug_quoted(lossy_path(file)) + " is the archive being written");
    }
    if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > k_max_entry_size) return withdraw();

    const std::uint64_t data_start = m_out.position();
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    for (;;) {
      CVK_TRY_ASSIGN(std::span<char> room, m_out.room());
      auto got = read_some(input.get(), room.data(), room.size());
      if (!got) {
        CVK_TRY(m_out.truncate_to(data_start));
        return fail(got.error());
      }
      if (*got == 0) break;
      if (size + *got > k_max_entry_size) return withdraw();
      crc = crc32_update(crc, room.data(), *got);
      m_out.commit(*got);
      size += *got;
    }
    Entry& done = m_entries.back();
    done.crc = crc;
    done.size = static_cast<std::uint32_t>(size);
    Fields sizes;
    sizes.u32(done.crc).u32(done.size).u32(done.size);
    return m_out.patch(done.offset + k_crc_field_offset, sizes.bytes());
  }

  // Central directory and end records for the entries so far.
  Status close_off() {
    const std::uint64_t directory_offset = m_out.position();
    for (const Entry& e : m_entries) {
      const bool far = e.offset > m_limits.max_32;
      Fields central;
      central.u32(k_central_signature)
          .u16(k_version_made_by)
          .u16(far ? k_version_needed64 : k_version_needed)
          .u16(e.flags)
          .u16(0)
          .u16(k_dos_time)
          .u16(k_dos_date)
          .u32(e.crc)
          .u32(e.size)
          .u32(e.size)
          .u16(static_cast<std::uint16_t>(e.name.size()))
          .u16(far ? 12 : 0)
          .u16(0) // comment
          .u16(0) // disk
          .u16(0) // internal attributes
          .u32(k_external_attributes)
          .u32(far ? 0xFFFFFFFFu : static_cast<std::uint32_t>(e.offset))
          .text(e.name);
      if (far) central.u16(0x0001).u16(8).u64(e.offset); // ZIP64 extended information: the offset alone
      CVK_TRY(m_out.append(central.bytes()));
    }
    const std::uint64_t directory_size = m_out.position() - directory_offset;
    const std::uint64_t count = m_entries.size();
    const bool many = count > m_limits.max_16;
    const bool far = directory_offset > m_limits.max_32;
    const bool big = directory_size > m_limits.max_32;
    Fields end;
    if (many || far || big) {
      const std::uint64_t end64_offset = m_out.position();
      end.u32(k_end64_signature)
          .u64(44) // size of the rest of this record
          .u16(k_version_made_by)
          .u16(k_version_needed64)
          .u32(0)
          .u32(0)
          .u64(count)
          .u64(count)
          .u64(directory_size)
          .u64(directory_offset);
      end.u32(k_locator64_signature).u32(0).u64(end64_offset).u32(1);
    }
    const std::uint16_t count16 = many ? 0xFFFF : static_cast<std::uint16_t>(count);
    end.u32(k_end_signature)
        .u16(0)
        .u16(0)
        .u16(count16)
        .u16(count16)
        .u32(big ? 0xFFFFFFFFu : static_cast<std::uint32_t>(directory_size))
        .u32(far ? 0xFFFFFFFFu : static_cast<std::uint32_t>(directory_offset))
        .u16(0); // comment
    CVK_TRY(m_out.append(end.bytes()));
    return m_out.finish();
  }

private:
  Status withdraw() {
    CVK_TRY(m_out.truncate_to(m_entries.back().offset));
    m_names.erase(m_entries.back().name);
    m_entries.pop_back();
    return fail("Large file option has not been set");
  }

  const std::filesystem::path& m_target;
  ArchiveOutput& m_out;
  struct stat m_archive_stat;
  ZipLimits m_limits;
  std::deque<Entry> m_entries;                   // stable addresses: the name set views their names
  std::unordered_set<std::string_view> m_names;
};

} // namespace

Result<std::string> zip_entry_name(const std::filesystem::path& target, const std::filesystem::path& file) {
  auto below = components_below(file, target);
  if (!below) return fail("prefix not found");
  std::vector<std::string> parts{""};
  for (const std::string& c : *below) {
    if (c == "..") {
      if (parts.size() > 1) parts.pop_back();
    } else if (c != "." && c != "/") {
      parts.push_back(lossy_utf8(c));
    }
  }
  std::string name;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) name += '/';
    name += parts[i];
  }
  return name;
}

Result<std::filesystem::path> write_zip_archive(const std::filesystem::path& target,
                                                const std::vector<std::filesystem::path>& files) {
  return write_zip_archive(target, files, ZipLimits{});
}

Result<std::filesystem::path> write_zip_archive(const std::filesystem::path& target,
                                                const std::vector<std::filesystem::path>& files,
                                                const ZipLimits& limits) {
  const std::filesystem::path archive = zip_archive_path(target);
  // Truncate only once it is clear that the archive path does not name the target itself.
  CVK_TRY_ASSIGN(Fd fd, open_file(archive, O_WRONLY | O_CREAT));
  struct stat archive_stat {};
  if (::fstat(fd.get(), &archive_stat) != 0) return fail(last_system_error());
  if (struct stat target_stat {}; ::stat(target.c_str(), &target_stat) == 0 &&
                                  target_stat.st_dev == archive_stat.st_dev &&
                                  target_stat.st_ino == archive_stat.st_ino) {
    return fail("the archive path " + debug_quoted(lossy_path(archive)) + " is the target itself");
  }
  if (::ftruncate(fd.get(), 0) != 0) return fail(last_system_error());

  ArchiveOutput out(std::move(fd));
  ZipWriter writer(target, out, archive_stat, limits);
  Status packed;
  for (const auto& file : files) {
    packed = writer.add(file);
    if (!packed) break;
  }
  Status closed = writer.close_off();
  if (!packed) {
    if (!closed) {
      std::string line = "error: the Zip archive " + debug_quoted(lossy_path(archive)) +
                         " could not be completed: " + closed.error().message() + "\n";
      std::fputs(line.c_str(), stderr);
    }
    return std::unexpected(packed.error());
  }
  if (!closed) return std::unexpected(closed.error());
  return archive;
}

} // namespace cvk::assets
