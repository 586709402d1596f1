#include "assets/zip.hpp"

#include "assets/crc32.hpp"
#include "assets/paths.hpp"
#include "assets/sha256.hpp"
#include "assets/source.hpp"
#include "assets/zip_format.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_set>

namespace cvk::assets {
namespace {

using namespace zip_format;

constexpr std::uint64_t k_max_entry_size = 0xFFFFFFFFu;

// Data flows through a few fixed chunks between the thread that reads the files and the one that writes the
// archive; file data is read straight into a chunk, and below this much room the chunk is handed on first.
constexpr std::size_t k_chunk_size = 1024 * 1024;
constexpr std::size_t k_chunks = 4;
constexpr std::size_t k_min_room = 64 * 1024;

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
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  std::uint16_t flags = 0;
  bool zip64_sizes = false; // the local header carries the sizes in a ZIP64 extra field
};

// Little-endian field appender over a byte string.
class Fields {
public:
  Fields& u16(std::uint64_t v) { return put(v, 2); }
  Fields& u32(std::uint64_t v) { return put(v, 4); }
  Fields& u64(std::uint64_t v) { return put(v, 8); }
  Fields& text(std::string_view s) {
    m_bytes.append(s);
    return *this;
  }
  const std::string& bytes() const { return m_bytes; }

private:
  Fields& put(std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i)
      m_bytes.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  std::string m_bytes;
};

std::uint64_t field32(std::uint64_t v) { return std::min<std::uint64_t>(v, k_marker32); }

// What the reading side hands to the writing side, in archive order: bytes, a run of zeros left as a hole in
// the file, or new bytes for a place already written (a completed local header).
struct Piece {
  enum class Kind { data, hole, patch } kind = Kind::data;
  std::unique_ptr<char[]> buffer; // data: the chunk, given back afterwards
  std::size_t size = 0;
  std::uint64_t hole = 0;
  std::uint64_t offset = 0;       // patch: where
  std::string bytes;              // patch: what
  std::uint64_t final_before = 0; // every byte of the archive before this offset has its final value
};

template <typename T> class Channel {
public:
  void push(T item) {
    {
      std::lock_guard lock(m_mutex);
      m_queue.push_back(std::move(item));
    }
    m_ready.notify_one();
  }
  // The next item, or nothing once the channel is closed and empty.
  std::optional<T> pop() {
    std::unique_lock lock(m_mutex);
    m_ready.wait(lock, [&] { return !m_queue.empty() || m_closed; });
    if (m_queue.empty()) return std::nullopt;
    T item = std::move(m_queue.front());
    m_queue.pop_front();
    return item;
  }
  void close() {
    {
      std::lock_guard lock(m_mutex);
      m_closed = true;
    }
    m_ready.notify_all();
  }

private:
  std::mutex m_mutex;
  std::condition_variable m_ready;
  std::deque<T> m_queue;
  bool m_closed = false;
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

// The archive file as the reading side sees it: an append-only byte stream whose chunks a thread of its own
// writes, so that reading the next files overlaps writing the last ones. Memory is the fixed set of chunks.
// With a digest, the writing thread also hashes the archive: bytes are hashed once final, from the chunk as it
// is written, or read back when a local header completed after its chunk was written held them back.
class ArchiveOutput {
public:
  ArchiveOutput(int fd, Sha256* sha, const std::filesystem::path& archive) : m_fd(fd), m_sha(sha), m_archive(archive) {
    for (std::size_t i = 0; i < k_chunks; ++i)
      m_free.push(std::make_unique_for_overwrite<char[]>(k_chunk_size));
    m_current = *m_free.pop();
    m_writer = std::jthread([this] { write_loop(); });
  }
  ~ArchiveOutput() { stop(); }
  ArchiveOutput(const ArchiveOutput&) = delete;
  ArchiveOutput& operator=(const ArchiveOutput&) = delete;

  std::uint64_t position() const { return m_start + m_used; }

  // Bytes from `offset` on will be patched later; `close_header` says they are final again.
  void open_header(std::uint64_t offset) { m_open_header = offset; }
  void close_header() { m_open_header = UINT64_MAX; }

  Status append(std::string_view data) {
    while (!data.empty()) {
      if (m_used == k_chunk_size) CVK_TRY(hand_on());
      std::size_t n = std::min(data.size(), k_chunk_size - m_used);
      std::memcpy(m_current.get() + m_used, data.data(), n);
      m_used += n;
      data.remove_prefix(n);
    }
    return {};
  }

  // Free space at the end of the current chunk to read file data into; `commit` takes what was filled.
  Result<std::span<char>> room() {
    if (k_chunk_size - m_used < k_min_room) CVK_TRY(hand_on());
    return std::span<char>(m_current.get() + m_used, k_chunk_size - m_used);
  }
  void commit(std::size_t n) { m_used += n; }

  // `size` zero bytes, left unwritten: the file system keeps them as a hole where it can.
  Status skip(std::uint64_t size) {
    if (size < k_min_room) return append(std::string(static_cast<std::size_t>(size), '\0'));
    CVK_TRY(hand_on());
    m_start += size;
    m_pieces.push(Piece{Piece::Kind::hole, nullptr, 0, size, 0, {}, std::min(m_open_header, m_start)});
    return {};
  }

  // Overwrite bytes at `offset`, which were appended before.
  void patch(std::uint64_t offset, std::string_view data) {
    if (offset < m_start) {
      std::size_t written = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), m_start - offset));
      m_pieces.push(Piece{Piece::Kind::patch, nullptr, 0, 0, offset, std::string(data.substr(0, written)), 0});
      data.remove_prefix(written);
      offset += written;
    }
    std::memcpy(m_current.get() + (offset - m_start), data.data(), data.size());
  }

  // Write out what is left and wait for the writing thread; its first error, if any.
  Status finish() {
    close_header();
    CVK_TRY(hand_on());
    stop();
    if (m_failure) return fail(*m_failure);
    return {};
  }

private:
  Status hand_on() {
    m_start += m_used;
    m_pieces.push(Piece{Piece::Kind::data, std::move(m_current), m_used, 0, 0, {}, std::min(m_open_header, m_start)});
    m_used = 0;
    std::optional<std::unique_ptr<char[]>> next = m_free.pop();
    if (!next || m_failed.load(std::memory_order_acquire)) {
      stop();
      return fail(m_failure ? *m_failure : Error("the archive writer stopped"));
    }
    m_current = std::move(*next);
    return {};
  }

  void stop() {
    if (!m_writer.joinable()) return;
    m_pieces.close();
    m_writer.join();
  }

  void write_loop() {
    while (std::optional<Piece> piece = m_pieces.pop()) {
      if (!m_failed.load(std::memory_order_relaxed)) {
        Status done = write_piece(*piece);
        if (!done) {
          m_failure = about_file(done.error(), m_archive);
          m_failed.store(true, std::memory_order_release);
          m_free.close(); // wakes the reading side, which then stops
        }
      }
      if (piece->buffer) m_free.push(std::move(piece->buffer));
    }
  }

  Status write_piece(const Piece& piece) {
    switch (piece.kind) {
    case Piece::Kind::data: {
      const std::uint64_t start = m_written;
      CVK_TRY(write_all(m_fd, std::string_view(piece.buffer.get(), piece.size)));
      m_written += piece.size;
      return hash_up_to(piece.final_before, start, piece.buffer.get());
    }
    case Piece::Kind::hole:
      if (::lseek(m_fd, static_cast<off_t>(piece.hole), SEEK_CUR) < 0) return fail(last_system_error());
      m_written += piece.hole;
      return hash_up_to(piece.final_before, m_written, nullptr);
    case Piece::Kind::patch:
      return pwrite_all(m_fd, piece.bytes.data(), piece.bytes.size(), piece.offset);
    }
    return {};
  }

  // Hash the archive up to `end`: bytes from `start` on are in `chunk` (when given), earlier ones are read back.
  Status hash_up_to(std::uint64_t end, std::uint64_t start, const char* chunk) {
    if (m_sha == nullptr) return {};
    end = std::min(end, m_written);
    while (m_hashed < end && (chunk == nullptr || m_hashed < start)) {
      if (!m_scratch) m_scratch = std::make_unique_for_overwrite<char[]>(k_chunk_size);
      const std::uint64_t stop = chunk == nullptr ? end : std::min(end, start);
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(k_chunk_size, stop - m_hashed));
      ssize_t got = ::pread(m_fd, m_scratch.get(), n, static_cast<off_t>(m_hashed));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return fail(last_system_error());
      if (got == 0) return fail("the archive is shorter than what was written");
      CVK_TRY(m_sha->update(m_scratch.get(), static_cast<std::size_t>(got)));
      m_hashed += static_cast<std::uint64_t>(got);
    }
    if (chunk != nullptr && m_hashed >= start && m_hashed < end) {
      CVK_TRY(m_sha->update(chunk + (m_hashed - start), static_cast<std::size_t>(end - m_hashed)));
      m_hashed = end;
    }
    return {};
  }

  int m_fd;
  Sha256* m_sha;
  const std::filesystem::path& m_archive; // what its write errors name
  Channel<Piece> m_pieces;
  Channel<std::unique_ptr<char[]>> m_free;
  std::unique_ptr<char[]> m_current;
  std::size_t m_used = 0;
  std::uint64_t m_start = 0; // archive offset of the current chunk's first byte
  std::uint64_t m_open_header = UINT64_MAX;
  std::uint64_t m_written = 0; // writing thread: archive offset after what it wrote
  std::uint64_t m_hashed = 0;  // writing thread: archive offset up to which the digest has gone
  std::unique_ptr<char[]> m_scratch;
  std::atomic<bool> m_failed{false};
  std::optional<Error> m_failure; // set by the writing thread before m_failed
  std::jthread m_writer;          // last: started once everything it uses exists
};

bool has_high_byte(std::string_view name) {
  return std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// The CRC-32 of `size` zero bytes appended to what `crc` covers.
std::uint32_t crc32_zeros(std::uint32_t crc, std::uint64_t size) {
  static const std::unique_ptr<char[]> k_zeros = std::make_unique<char[]>(k_chunk_size);
  while (size > 0) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, k_chunk_size));
    crc = crc32_update(crc, k_zeros.get(), n);
    size -= n;
  }
  return crc;
}

// An entry is written without the 64-bit size extensions, so its content is at most k_max_entry_size bytes.
std::unexpected<Error> too_large(const std::filesystem::path& file) {
  return fail(debug_quoted(lossy_path(file)) + ": Large file option has not been set (more than " +
              std::to_string(k_max_entry_size) + " bytes)");
}

class ZipWriter {
public:
  ZipWriter(const std::filesystem::path& target, ArchiveOutput& out, const struct stat& archive_stat)
      : m_target(target), m_out(out), m_archive_stat(archive_stat) {}

  Status add(const std::filesystem::path& file) {
    CVK_TRY_ASSIGN(std::string name, zip_entry_name(m_target, file));
    if (name.size() > k_marker16) return fail("file name too long for a Zip archive: " + debug_quoted(name));
    if (m_names.contains(name)) {
      // Two names that differ only in bytes that are not UTF-8 become the same entry name.
      return fail(debug_quoted(lossy_path(file)) + ": invalid Zip archive: Duplicate filename " + debug_quoted(name));
    }

    CVK_TRY_ASSIGN(Source source, open_source(file));
    m_permissions &= source.permissions;
    if (source.device == static_cast<std::uint64_t>(m_archive_stat.st_dev) &&
        source.inode == static_cast<std::uint64_t>(m_archive_stat.st_ino)) {
      return fail(debug_quoted(lossy_path(file)) + " is the archive being written");
    }
    if (source.size > k_max_entry_size) return too_large(file);

    Entry entry;
    entry.offset = m_out.position();
    entry.flags = has_high_byte(name) ? k_utf8_names : 0;
    entry.zip64_sizes = source.size >= k_marker32;
    entry.name = std::move(name);
    Fields local;
    local.u32(k_local_signature)
        .u16(needs_zip64(entry) ? k_version_needed64 : k_version_needed)
        .u16(entry.flags)
        .u16(0) // stored
        .u16(k_dos_time)
        .u16(k_dos_date)
        .u32(0) // CRC-32 and sizes, completed below
        .u32(0)
        .u32(0)
        .u16(entry.name.size())
        .u16(entry.zip64_sizes ? 20 : 0)
        .text(entry.name);
    if (entry.zip64_sizes) local.u16(k_zip64_extra_id).u16(16).u64(0).u64(0);
    m_out.open_header(entry.offset);
    CVK_TRY(m_out.append(local.bytes()));

    CVK_TRY(copy_data(source, entry));
    if (entry.size >= k_marker32 && !entry.zip64_sizes) {
      return fail(debug_quoted(lossy_path(file)) + " changed its size while it was archived");
    }
    Fields sizes;
    sizes.u32(entry.crc).u32(sizes32(entry)).u32(sizes32(entry));
    m_out.patch(entry.offset + k_crc_field_offset, sizes.bytes());
    if (entry.zip64_sizes) {
      Fields sizes64;
      sizes64.u64(entry.size).u64(entry.size);
      m_out.patch(entry.offset + k_local_header_size + entry.name.size() + 4, sizes64.bytes());
    }
    m_out.close_header();
    m_entries.push_back(std::move(entry));
    m_names.insert(m_entries.back().name);
    return {};
  }

  // The central directory and the end records.
  Status close_off() {
    const std::uint64_t directory_offset = m_out.position();
    for (const Entry& e : m_entries) {
      // An entry with any ZIP64 field carries its sizes there too: Info-ZIP's unzip reads the sizes from a
      // ZIP64 field whenever the first local header of the archive had them there, and an offset-only field
      // then reads as corrupt.
      const bool zip64 = needs_zip64(e);
      const std::uint64_t sizes = zip64 ? k_marker32 : e.size;
      Fields extra;
      if (zip64) extra.u64(e.size).u64(e.size);
      if (e.offset >= k_marker32) extra.u64(e.offset);
      Fields central;
      central.u32(k_central_signature)
          .u16(k_version_made_by)
          .u16(needs_zip64(e) ? k_version_needed64 : k_version_needed)
          .u16(e.flags)
          .u16(0)
          .u16(k_dos_time)
          .u16(k_dos_date)
          .u32(e.crc)
          .u32(sizes)
          .u32(sizes)
          .u16(e.name.size())
          .u16(extra.bytes().empty() ? 0 : 4 + extra.bytes().size())
          .u16(0) // comment
          .u16(0) // disk
          .u16(0) // internal attributes
          .u32(k_external_attributes)
          .u32(field32(e.offset))
          .text(e.name);
      if (!extra.bytes().empty()) central.u16(k_zip64_extra_id).u16(extra.bytes().size()).text(extra.bytes());
      CVK_TRY(m_out.append(central.bytes()));
    }
    const std::uint64_t directory_size = m_out.position() - directory_offset;
    const std::uint64_t count = m_entries.size();
    Fields end;
    if (count >= k_marker16 || directory_size >= k_marker32 || directory_offset >= k_marker32) {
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
    end.u32(k_end_signature)
        .u16(0)
        .u16(0)
        .u16(std::min<std::uint64_t>(count, k_marker16))
        .u16(std::min<std::uint64_t>(count, k_marker16))
        .u32(field32(directory_size))
        .u32(field32(directory_offset))
        .u16(0); // comment
    CVK_TRY(m_out.append(end.bytes()));
    return m_out.finish();
  }

  // The permission bits that every file packed so far has.
  mode_t permissions() const { return m_permissions; }

private:
  static bool needs_zip64(const Entry& e) { return e.zip64_sizes || e.offset >= k_marker32; }
  // The size fields of the local header.
  static std::uint64_t sizes32(const Entry& e) { return e.zip64_sizes ? k_marker32 : e.size; }

  // Copy the file's bytes into the archive, computing CRC-32 and size. Holes of a sparse file are not read:
  // their zeros go into the CRC and stay holes in the archive.
  Status copy_data(Source& source, Entry& entry) {
    const int fd = source.fd.get();
    std::uint64_t pos = 0;
    std::uint64_t data_end = source.sparse ? 0 : UINT64_MAX; // where the data run being read ends
    std::uint32_t crc = 0;
    for (;;) {
      if (pos >= data_end) {
        off_t data = ::lseek(fd, static_cast<off_t>(pos), SEEK_DATA);
        std::uint64_t hole_end = pos;
        if (data >= 0) {
          hole_end = static_cast<std::uint64_t>(data);
        } else if (errno == ENXIO) {
          hole_end = std::max(pos, source.size); // a hole up to the end
        } else {
          return fail(last_system_error(source.path));
        }
        if (hole_end > pos) {
          if (hole_end > k_max_entry_size) return too_large(source.path);
          crc = crc32_zeros(crc, hole_end - pos);
          CVK_TRY(m_out.skip(hole_end - pos));
          pos = hole_end;
        }
        off_t hole = ::lseek(fd, static_cast<off_t>(pos), SEEK_HOLE);
        data_end = hole > static_cast<off_t>(pos) ? static_cast<std::uint64_t>(hole) : UINT64_MAX;
        if (::lseek(fd, static_cast<off_t>(pos), SEEK_SET) < 0) return fail(last_system_error(source.path));
        source.moved_to(pos);
      }
      CVK_TRY_ASSIGN(std::span<char> room, m_out.room());
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(room.size(), data_end - pos));
      CVK_TRY_ASSIGN(std::size_t got, source.read(room.data(), want));
      if (got == 0) break;
      if (pos + got > k_max_entry_size) return too_large(source.path); // it grew while it was read
      crc = crc32_update(crc, room.data(), got);
      m_out.commit(got);
      pos += got;
    }
    entry.crc = crc;
    entry.size = pos;
    return {};
  }

  const std::filesystem::path& m_target;
  ArchiveOutput& m_out;
  struct stat m_archive_stat;
  std::deque<Entry> m_entries; // stable addresses: the name set views their names
  std::unordered_set<std::string_view> m_names;
  mode_t m_permissions = 07777;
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

namespace {

// The files to pack: how many, and the path of each.
struct FileList {
  std::size_t size;
  std::function<std::filesystem::path(std::size_t)> path;
};

FileList list_of(const std::vector<std::filesystem::path>& files) {
  return {files.size(), [&files](std::size_t i) { return files[i]; }};
}

// Write the archive of `files`, hashing it on the way when `sha` is given; published at once, or kept under its
// temporary name in `staged` when given.
Result<std::filesystem::path> write_archive(const std::filesystem::path& target, const FileList& files, Sha256* sha,
                                            PendingBatch* staged) {
  const std::filesystem::path archive = zip_archive_path(target);
  if (struct stat archive_stat{}, target_stat{};
      ::stat(archive.c_str(), &archive_stat) == 0 && ::stat(target.c_str(), &target_stat) == 0 &&
      target_stat.st_dev == archive_stat.st_dev && target_stat.st_ino == archive_stat.st_ino) {
    return fail("the archive path " + debug_quoted(lossy_path(archive)) + " is the target itself");
  }
  // The archive gets the permission bits that every file it holds has, so that nobody may read it who may not read
  // each of them. They are known once every file has been opened: until then it is the owner's alone, and it is
  // opened up (never further than the umask allows) only once it is whole, before it is published.
  std::optional<PendingFile> pending;
  Fd staged_file;
  if (staged != nullptr) {
    CVK_TRY_ASSIGN(staged_file, staged->create_file(archive, 0600));
  } else {
    auto created = PendingFile::create(archive, FileAccess::owner_only);
    if (!created) return fail(std::move(created).error());
    pending.emplace(std::move(*created));
  }
  const int fd = staged != nullptr ? staged_file.get() : pending->fd();
  struct stat temp_stat {};
  if (::fstat(fd, &temp_stat) != 0) return fail(last_system_error(archive));
  {
    ArchiveOutput out(fd, sha, archive);
    ZipWriter writer(target, out, temp_stat);
    for (std::size_t i = 0; i < files.size; ++i)
      CVK_TRY(writer.add(files.path(i)));
    CVK_TRY(writer.close_off());
    const mode_t mode = payload_permissions(writer.permissions()) & ~file_creation_mask();
    if (mode != (temp_stat.st_mode & 07777) && ::fchmod(fd, mode) != 0) return fail(last_system_error(archive));
  }
  // The archive can be made again from the tree, and release hashes it again before uploading it.
  if (staged != nullptr) {
    if (Status closed = staged_file.close(); !closed) return fail(about_file(std::move(closed).error(), archive));
  } else {
    CVK_TRY(pending->commit(Durability::unsynced));
  }
  return archive;
}

Result<ZipPayload> hashed_archive(const std::filesystem::path& target, const FileList& files, PendingBatch* staged) {
  CVK_TRY_ASSIGN(Sha256 sha, Sha256::create());
  CVK_TRY_ASSIGN(std::filesystem::path archive, write_archive(target, files, &sha, staged));
  CVK_TRY_ASSIGN(std::string hash, sha.finish_hex());
  return ZipPayload{std::move(archive), std::move(hash)};
}

} // namespace

Result<std::filesystem::path> write_zip_archive(const std::filesystem::path& target,
                                                const std::vector<std::filesystem::path>& files) {
  return write_archive(target, list_of(files), nullptr, nullptr);
}

Result<ZipPayload> make_zip_payload(const std::filesystem::path& target,
                                    const std::vector<std::filesystem::path>& files) {
  return hashed_archive(target, list_of(files), nullptr);
}

Result<ZipPayload> make_zip_payload(const WalkList& walk, PendingBatch* staged) {
  return hashed_archive(walk.target(), FileList{walk.size(), [&walk](std::size_t i) { return walk.path(i); }}, staged);
}

} // namespace cvk::assets
