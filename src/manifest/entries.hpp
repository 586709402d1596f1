#pragma once

#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvk::manifest {

// What a payload entry stands for; decided once, where the entry is made or read.
enum class EntryKind {
  rootfs,  // the root-file-system image of a rootfs-mode release
  file,    // one file of a tree
  archive, // the ZIP archive of a tree (file type "archive")
};

// The kind's name where one is written out ("rootfs", "file", "archive").
inline std::string_view entry_kind_name(EntryKind kind) {
  switch (kind) {
  case EntryKind::rootfs:
    return "rootfs";
  case EntryKind::archive:
    return "archive";
  case EntryKind::file:
    break;
  }
  return "file";
}

// One payload entry as everything that reads a manifest sees it: the writer, the canonical text, release
// and verify. The views point into the entry's storage and are valid while it stays unchanged.
struct EntryView {
  EntryKind kind = EntryKind::file;
  std::string_view name;
  std::string_view install_location; // the path's bytes; empty for the rootfs entry
  std::string_view download_location;
  std::string_view hash;
  std::optional<std::string_view> pre_install;
  std::optional<std::string_view> post_install;
  std::optional<std::string_view> file_type; // file entries only: as written, "archive" for the archive entry
  bool operator==(const EntryView&) const = default;
};

// The file type text that marks the archive entry of a tree.
inline constexpr std::string_view k_archive_file_type = "archive";

// The kind of a file entry with the file type `file_type`.
inline EntryKind file_entry_kind(const std::optional<std::string_view>& file_type) {
  return file_type == k_archive_file_type ? EntryKind::archive : EntryKind::file;
}

struct RootfsEntry {
  std::string name;
  std::string download_location;
  std::string hash;
  std::optional<std::string> pre_install;
  std::optional<std::string> post_install;
  bool operator==(const RootfsEntry&) const = default;

  EntryView view() const;
};

// A file entry as a value of its own, to build one or to change a copy.
struct FileEntry {
  std::string name;
  std::filesystem::path install_location;
  std::string download_location;
  std::string hash;
  std::optional<std::string> pre_install;
  std::optional<std::string> post_install;
  std::optional<std::string> file_type;
  bool operator==(const FileEntry&) const = default;

  EntryView view() const;
};

// An input iterator over a list of entries read by index, whose operator[] gives an EntryView.
template <typename Entries> class EntryIterator {
public:
  using iterator_category = std::input_iterator_tag;
  using value_type = EntryView;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = const EntryView;

  EntryIterator() = default;
  EntryIterator(const Entries* entries, std::size_t index) : m_entries(entries), m_index(index) {}
  const EntryView operator*() const { return (*m_entries)[m_index]; }
  EntryIterator& operator++() {
    ++m_index;
    return *this;
  }
  EntryIterator operator++(int) {
    EntryIterator before = *this;
    ++m_index;
    return before;
  }
  bool operator==(const EntryIterator& other) const { return m_index == other.m_index; }

private:
  const Entries* m_entries = nullptr;
  std::size_t m_index = 0;
};

// The file entries of a manifest, in order. A tree can have hundreds of thousands of files, so each entry is
// kept once, packed into a few large blocks (a few bytes beyond its texts), and read through an EntryView.
class FileEntries {
public:
  using const_iterator = EntryIterator<FileEntries>;

  FileEntries() = default;
  FileEntries(std::initializer_list<FileEntry> entries);
  FileEntries(const FileEntries& other);
  FileEntries& operator=(const FileEntries& other);
  FileEntries(FileEntries&& other) noexcept = default;
  FileEntries& operator=(FileEntries&& other) noexcept = default;

  std::size_t size() const { return m_records.size(); }
  bool empty() const { return m_records.empty(); }
  // The entry at `index` (< size()); const, so that it cannot be mistaken for a way to change the entry.
  const EntryView operator[](std::size_t index) const;
  const EntryView back() const { return (*this)[size() - 1]; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

  // A copy of the entry at `index` as a value, to change and put back with `replace`.
  FileEntry entry(std::size_t index) const;

  void push_back(const FileEntry& entry) { append(entry.view()); }
  // Add an entry copied from the texts `entry` views; its kind follows its file type.
  void append(const EntryView& entry);
  void pop_back() { m_records.pop_back(); }
  void replace(std::size_t index, const FileEntry& entry);
  void set_download_location(std::size_t index, std::string_view location);
  void clear();

  bool operator==(const FileEntries& other) const;

private:
  const char* store(const EntryView& entry);

  std::vector<const char*> m_records; // each entry's packed record, in one of the blocks
  std::vector<std::unique_ptr<char[]>> m_blocks;
  std::size_t m_block_size = 0; // of the last block
  std::size_t m_block_used = 0;
};

} // namespace cvk::manifest
