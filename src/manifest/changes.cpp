#include "manifest/changes.hpp"

#include <algorithm>
#include <numeric>

namespace cvk::manifest {

namespace {

// The place an entry installs to: the root file system comes before every install location.
struct Place {
  bool rootfs;
  std::string_view location;
  auto operator<=>(const Place&) const = default;
};

Place place_of(const EntryView& entry) {
  return entry.kind == EntryKind::rootfs ? Place{false, {}} : Place{true, entry.install_location};
}

// The indices of the payload entries of `manifest` ordered by `key` (equal keys in manifest order). The entries
// are read again for each comparison rather than kept aside: a tree of 100,000 files needs four bytes each here.
template <typename Key> std::vector<std::uint32_t> ordered_entries(const ManifestInfo& manifest, Key key) {
  const PayloadEntries entries = payload_entries(manifest);
  // Four bytes are enough: 2^32 entries, each with its 64-digit hash, would not fit in memory to begin with.
  std::vector<std::uint32_t> order(entries.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return key(entries[a]) < key(entries[b]); });
  return order;
}

void add(ChangeTotal& total, std::optional<std::uint64_t> size) {
  ++total.count;
  if (size) {
    total.bytes += *size;
  } else {
    ++total.unsized;
  }
}

} // namespace

std::string_view change_name(Change change) {
  switch (change) {
  case Change::added:
    return "new";
  case Change::changed:
    return "changed";
  case Change::unchanged:
    break;
  }
  return "unchanged";
}

ManifestChanges compare_manifests(const ManifestInfo* older, const ManifestInfo& newer) {
  ManifestChanges changes;
  const PayloadEntries now = payload_entries(newer);
  changes.entries.assign(now.size(), Change::added);
  if (older == nullptr) return changes;
  const PayloadEntries before = payload_entries(*older);
  const std::vector<std::uint32_t> now_order = ordered_entries(newer, place_of);
  const std::vector<std::uint32_t> before_order = ordered_entries(*older, place_of);

  // Both lists are ordered by place: one walk pairs the entries of each place, the first with the first.
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < now_order.size() || j < before_order.size()) {
    if (j == before_order.size()) {
      ++i; // added, as it already is
      continue;
    }
    const EntryView old_entry = before[before_order[j]];
    if (i == now_order.size()) {
      changes.removed.push_back(before_order[j++]);
      continue;
    }
    const EntryView new_entry = now[now_order[i]];
    const auto order = place_of(new_entry) <=> place_of(old_entry);
    if (order < 0) {
      ++i;
    } else if (order > 0) {
      changes.removed.push_back(before_order[j++]);
    } else {
      changes.entries[now_order[i]] = new_entry.hash == old_entry.hash ? Change::unchanged : Change::changed;
      ++i;
      ++j;
    }
  }
  std::sort(changes.removed.begin(), changes.removed.end());
  return changes;
}

ChangeTotals change_totals(const ManifestChanges& changes, const PayloadSize& newer_size,
                           const PayloadSize& older_size) {
  ChangeTotals totals;
  for (std::size_t i = 0; i < changes.entries.size(); ++i) {
    const std::optional<std::uint64_t> size = newer_size ? newer_size(i) : std::nullopt;
    switch (changes.entries[i]) {
    case Change::added:
      add(totals.added, size);
      break;
    case Change::changed:
      add(totals.changed, size);
      break;
    case Change::unchanged:
      add(totals.unchanged, size);
      break;
    }
  }
  for (std::size_t index : changes.removed)
    add(totals.removed, older_size ? older_size(index) : std::nullopt);
  return totals;
}

PayloadsByHash::PayloadsByHash(const ManifestInfo& manifest)
    : m_manifest(&manifest), m_by_hash(ordered_entries(manifest, [](const EntryView& entry) { return entry.hash; })) {}

std::optional<std::size_t> PayloadsByHash::find(std::string_view hash) const {
  const PayloadEntries entries = payload_entries(*m_manifest);
  const auto at =
      std::lower_bound(m_by_hash.begin(), m_by_hash.end(), hash,
                       [&](std::uint32_t index, std::string_view wanted) { return entries[index].hash < wanted; });
  if (at == m_by_hash.end() || entries[*at].hash != hash) return std::nullopt;
  return *at;
}

} // namespace cvk::manifest
