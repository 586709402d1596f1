#include "manifest/entries.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace cvk::manifest {

namespace {

// A record: one byte of flags, then each text as its length (7 bits a byte, low bits first, the top bit
// saying that more follow) and its bytes: name, install location, download location, hash, and the optional
// pre-install, post-install and file type when present.
constexpr unsigned char k_has_pre_install = 1;
constexpr unsigned char k_has_post_install = 2;
constexpr unsigned char k_has_file_type = 4;

constexpr std::size_t k_first_block_size = 4 * 1024;
constexpr std::size_t k_largest_block_size = 1024 * 1024;

std::size_t length_size(std::size_t length) {
  std::size_t n = 1;
  while (length >= 0x80) {
    length >>= 7;
    ++n;
  }
  return n;
}

char* put_text(char* out, std::string_view text) {
  std::size_t length = text.size();
  while (length >= 0x80) {
    *out++ = static_cast<char>(0x80 | (length & 0x7F));
    length >>= 7;
  }
  *out++ = static_cast<char>(length);
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

std::string_view take_text(const char*& in) {
  std::size_t length = 0;
  int shift = 0;
  for (;;) {
    const auto byte = static_cast<unsigned char>(*in++);
    length |= static_cast<std::size_t>(byte & 0x7F) << shift;
    if (byte < 0x80) break;
    shift += 7;
  }
  std::string_view text(in, length);
  in += length;
  return text;
}

std::optional<std::string_view> optional_view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

std::optional<std::string> optional_text(const std::optional<std::string_view>& text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

} // namespace

EntryView RootfsEntry::view() const {
  return EntryView{EntryKind::rootfs,           name,        {}, download_location, hash, optional_view(pre_install),
                   optional_view(post_install), std::nullopt};
}

EntryView FileEntry::view() const {
  const std::optional<std::string_view> type = optional_view(file_type);
  return EntryView{file_entry_kind(type),       name, install_location.native(),
                   download_location,           hash, optional_view(pre_install),
                   optional_view(post_install), type};
}

FileEntries::FileEntries(std::initializer_list<FileEntry> entries) {
  for (const FileEntry& entry : entries)
    push_back(entry);
}

FileEntries::FileEntries(const FileEntries& other) {
  for (const EntryView entry : other)
    append(entry);
}

FileEntries& FileEntries::operator=(const FileEntries& other) {
  if (this != &other) {
    FileEntries copy(other);
    *this = std::move(copy);
  }
  return *this;
}

const EntryView FileEntries::operator[](std::size_t index) const {
  const char* in = m_records[index];
  const auto flags = static_cast<unsigned char>(*in++);
  EntryView entry;
  entry.name = take_text(in);
  entry.install_location = take_text(in);
  entry.download_location = take_text(in);
  entry.hash = take_text(in);
  if (flags & k_has_pre_install) entry.pre_install = take_text(in);
  if (flags & k_has_post_install) entry.post_install = take_text(in);
  if (flags & k_has_file_type) entry.file_type = take_text(in);
  entry.kind = file_entry_kind(entry.file_type);
  return entry;
}

FileEntry FileEntries::entry(std::size_t index) const {
  const EntryView e = (*this)[index];
  return FileEntry{std::string(e.name),
                   std::filesystem::path(std::string(e.install_location)),
                   std::string(e.download_location),
                   std::string(e.hash),
                   optional_text(e.pre_install),
                   optional_text(e.post_install),
                   optional_text(e.file_type)};
}

void FileEntries::append(const EntryView& entry) { m_records.push_back(store(entry)); }

void FileEntries::replace(std::size_t index, const FileEntry& entry) { m_records[index] = store(entry.view()); }

void FileEntries::set_download_location(std::size_t index, std::string_view location) {
  EntryView changed = (*this)[index];
  changed.download_location = location;
  m_records[index] = store(changed);
}

void FileEntries::clear() {
  m_records.clear();
  m_blocks.clear();
  m_block_size = 0;
  m_block_used = 0;
}

bool FileEntries::operator==(const FileEntries& other) const {
  if (size() != other.size()) return false;
  for (std::size_t i = 0; i < size(); ++i) {
    if ((*this)[i] != other[i]) return false;
  }
  return true;
}

// The record goes at the end of the last block, or into a new one twice as large (up to a limit); an entry
// larger than that gets a block of its own size. A replaced record stays where it was, unused.
const char* FileEntries::store(const EntryView& entry) {
  std::size_t size = 1;
  const auto add = [&size](std::string_view text) { size += length_size(text.size()) + text.size(); };
  add(entry.name);
  add(entry.install_location);
  add(entry.download_location);
  add(entry.hash);
  if (entry.pre_install) add(*entry.pre_install);
  if (entry.post_install) add(*entry.post_install);
  if (entry.file_type) add(*entry.file_type);

  if (m_blocks.empty() || m_block_size - m_block_used < size) {
    const std::size_t grown = m_block_size == 0 ? k_first_block_size : std::min(2 * m_block_size, k_largest_block_size);
    m_block_size = std::max(grown, size);
    m_blocks.push_back(std::make_unique_for_overwrite<char[]>(m_block_size));
    m_block_used = 0;
  }
  char* const record = m_blocks.back().get() + m_block_used;
  char* out = record;
  *out++ = static_cast<char>((entry.pre_install ? k_has_pre_install : 0) |
                             (entry.post_install ? k_has_post_install : 0) | (entry.file_type ? k_has_file_type : 0));
  // The texts may lie in this list's own blocks (a changed copy of one of its entries): they are read from
  // there before anything of them could be overwritten, since a record is only ever written to unused space.
  out = put_text(out, entry.name);
  out = put_text(out, entry.install_location);
  out = put_text(out, entry.download_location);
  out = put_text(out, entry.hash);
  if (entry.pre_install) out = put_text(out, *entry.pre_install);
  if (entry.post_install) out = put_text(out, *entry.post_install);
  if (entry.file_type) out = put_text(out, *entry.file_type);
  m_block_used += size;
  return record;
}

} // namespace cvk::manifest
