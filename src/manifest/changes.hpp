#pragma once

#include "manifest/manifest.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace cvk::manifest {

// How a payload entry of a release stands against the release before it. Entries are matched by where they are
// installed: the rootfs entry with the rootfs entry, a file or archive entry with the entry of the other release
// that has the same install location (the second of two at one location with the second, and so on).
enum class Change : unsigned char {
  added,     // the release before installs nothing there
  changed,   // it installs other bytes there (another hash)
  unchanged, // it installs the same bytes there (the same hash)
};

// The change's name where one is written out: "new", "changed" or "unchanged".
std::string_view change_name(Change change);

// The change from one release to the next, computed once for everything that shows it: a byte per payload
// entry of the newer release, and the entries of the older one that are gone.
struct ManifestChanges {
  std::vector<Change> entries;      // one per payload entry of the newer release, in its manifest order
  std::vector<std::size_t> removed; // the payload entries of the older release installed by no entry of the
                                    // newer one at the same place, as indices in its manifest order
};

// Compare the payload entries of `newer` with those of `older`; without an older release every entry is added.
ManifestChanges compare_manifests(const ManifestInfo* older, const ManifestInfo& newer);

// How many payload entries one kind of change has, and their bytes as far as the sizes are known.
struct ChangeTotal {
  std::size_t count = 0;
  std::uint64_t bytes = 0; // of the entries whose size is known
  std::size_t unsized = 0; // entries whose size is not known
};

struct ChangeTotals {
  ChangeTotal added;
  ChangeTotal changed;
  ChangeTotal unchanged;
  ChangeTotal removed;
};

// The size of the payload of the entry at an index, when it is known.
using PayloadSize = std::function<std::optional<std::uint64_t>(std::size_t)>;

// Count the changes, with the bytes of the newer release's entries from `newer_size` and of the removed ones
// from `older_size` (either may be empty: no size known).
ChangeTotals change_totals(const ManifestChanges& changes, const PayloadSize& newer_size,
                           const PayloadSize& older_size);

// The payload entries of a manifest found by their hash: any entry, of any kind and at any install location,
// serves the same bytes. Holds four bytes per entry and points into `manifest`, which must outlive it unchanged.
class PayloadsByHash {
public:
  explicit PayloadsByHash(const ManifestInfo& manifest);

  // The index (in manifest order) of the first payload entry whose hash is exactly `hash`, if there is one.
  std::optional<std::size_t> find(std::string_view hash) const;

private:
  const ManifestInfo* m_manifest;
  std::vector<std::uint32_t> m_by_hash; // entry indices, ordered by hash and then by index
};

} // namespace cvk::manifest
