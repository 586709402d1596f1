#pragma once

// Changing the entries of a manifest in tests: the file entries are kept packed and read through views, so a
// test changes a copy and puts it back.

#include "manifest/manifest.hpp"

#include <cstddef>
#include <functional>
#include <string>

namespace cvk::test {

// Change the file entry at `index` through a copy of it.
inline void change_file(manifest::ManifestInfo& m, std::size_t index,
                        const std::function<void(manifest::FileEntry&)>& change) {
  manifest::FileEntry entry = m.files.entry(index);
  change(entry);
  m.files.replace(index, entry);
}

// Give every payload entry (the rootfs entry, then the files) the download location that `location` makes of it.
inline void relocate_payloads(manifest::ManifestInfo& m,
                              const std::function<std::string(const manifest::EntryView&)>& location) {
  for (std::size_t i = 0; i < manifest::payload_entries(m).size(); ++i)
    manifest::set_download_location(m, i, location(manifest::payload_entries(m)[i]));
}

} // namespace cvk::test
