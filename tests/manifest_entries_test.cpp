#include "manifest/entries.hpp"
#include "manifest/manifest.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace cvk::manifest {
namespace {

// Entries of every shape: optional texts present or not, texts whose lengths cross the one-, two- and three-byte
// length prefixes, and one larger than any block.
std::vector<FileEntry> sample_entries() {
  std::vector<FileEntry> out;
  const std::size_t lengths[] = {0, 1, 127, 128, 16383, 16384, 3 * 1024 * 1024};
  for (std::size_t i = 0; i < std::size(lengths); ++i) {
    const std::string text(lengths[i], static_cast<char>('a' + i));
    out.push_back(FileEntry{text, "/opt/" + text, "dl/" + text, std::string(64, 'h'),
                            i % 2 == 0 ? std::optional<std::string>(text) : std::nullopt,
                            i % 3 == 0 ? std::optional<std::string>("") : std::nullopt,
                            i % 4 == 0 ? std::optional<std::string>("binary") : std::nullopt});
  }
  out.push_back(FileEntry{"tree", "./", "tree.zip", "h", std::nullopt, std::nullopt, "archive"});
  return out;
}

// Every entry reads back as it was put in, through the view and as a value, with its kind from its file type;
// so does each of many small entries that fill block after block.
TEST(FileEntries, EntriesReadBackAsTheyWereAdded) {
  const std::vector<FileEntry> samples = sample_entries();
  FileEntries entries;
  for (const FileEntry& e : samples)
    entries.push_back(e);
  ASSERT_EQ(entries.size(), samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    EXPECT_TRUE(entries.entry(i) == samples[i]) << i;
    EXPECT_TRUE(entries[i] == samples[i].view()) << i;
    EXPECT_EQ(entries[i].kind, i + 1 == samples.size() ? EntryKind::archive : EntryKind::file) << i;
  }

  FileEntries many;
  std::vector<std::string> names;
  for (int i = 0; i < 50000; ++i) {
    names.push_back("file-" + std::to_string(i));
    many.push_back(FileEntry{names.back(), "./d/" + names.back(), "d/" + names.back() + ".corvanezstd",
                             std::string(64, 'f'), std::nullopt, std::nullopt, std::nullopt});
  }
  std::size_t i = 0;
  for (const EntryView e : many) {
    EXPECT_EQ(e.name, names[i]);
    EXPECT_EQ(e.install_location, "./d/" + names[i]);
    EXPECT_EQ(e.download_location, "d/" + names[i] + ".corvanezstd");
    ++i;
  }
  EXPECT_EQ(i, names.size());
}

// A changed entry is changed alone, also when its new text is read from the list's own storage; a copy is
// equal and independent of the list it was copied from.
TEST(FileEntries, ChangesAndCopies) {
  FileEntries entries;
  for (const FileEntry& e : sample_entries())
    entries.push_back(e);
  const FileEntries before = entries;
  EXPECT_TRUE(before == entries);

  entries.set_download_location(2, entries[4].download_location); // a text that lies in the list itself
  EXPECT_EQ(entries[2].download_location, before[4].download_location);
  FileEntry changed = entries.entry(0);
  changed.file_type = "archive";
  changed.hash = entries[5].hash;
  entries.replace(0, changed);
  EXPECT_EQ(entries[0].kind, EntryKind::archive);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    FileEntry expected = before.entry(i);
    if (i == 2) expected.download_location = before.entry(4).download_location;
    if (i == 0) expected = changed;
    EXPECT_TRUE(entries.entry(i) == expected) << i;
  }
  EXPECT_FALSE(before == entries);
  EXPECT_EQ(before[2].download_location, "dl/" + std::string(127, 'c')); // the copy kept its own

  entries.pop_back();
  EXPECT_EQ(entries.size(), before.size() - 1);
  entries.clear();
  EXPECT_TRUE(entries.empty());
  entries.push_back(before.entry(1));
  EXPECT_TRUE(entries.back() == before[1]);
}

// The payload entries are the rootfs entry, when there is one, then the files; a download location is set
// by the same index.
TEST(PayloadEntries, RootfsFirstThenTheFiles) {
  ManifestInfo m;
  m.files.push_back(FileEntry{"a", "./a", "a.corvanezstd", "ha", std::nullopt, std::nullopt, std::nullopt});
  m.files.push_back(FileEntry{"t", "./", "t.zip", "ht", std::nullopt, std::nullopt, "archive"});
  ASSERT_EQ(payload_entries(m).size(), 2u);
  EXPECT_EQ(payload_entries(m)[1].kind, EntryKind::archive);
  set_download_location(m, 1, "https://cdn/t");
  EXPECT_EQ(m.files[1].download_location, "https://cdn/t");

  m.rootfs = RootfsEntry{"img", "img.corvanezstd", "hi", std::nullopt, "post"};
  std::vector<std::string> names;
  std::vector<EntryKind> kinds;
  for (const EntryView e : payload_entries(m)) {
    names.emplace_back(e.name);
    kinds.push_back(e.kind);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"img", "a", "t"}));
  EXPECT_EQ(kinds, (std::vector<EntryKind>{EntryKind::rootfs, EntryKind::file, EntryKind::archive}));
  EXPECT_EQ(payload_entries(m)[0].post_install, "post");
  EXPECT_EQ(payload_entries(m)[0].install_location, "");
  set_download_location(m, 0, "https://cdn/img");
  set_download_location(m, 1, "https://cdn/a");
  EXPECT_EQ(m.rootfs->download_location, "https://cdn/img");
  EXPECT_EQ(m.files[0].download_location, "https://cdn/a");
  EXPECT_EQ(m.files[1].download_location, "https://cdn/t");
}

} // namespace
} // namespace cvk::manifest
