/*
 * Compares pairs of manifests entry by entry, sums the outcome into counts and bytes, and looks
 * payloads up by hash. Manifests are built from short place-and-hash pairs, so a case shows little
 * beyond what decides its outcome. A comparison yields a change per entry of the newer manifest
 * and a list of indexes into the older one; the totals are computed from that result, with sizes
 * supplied by two callbacks, one indexed by newer entries and one by older ones.
 */
#include "manifest/changes.hpp"
#include "manifest/manifest.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace cvk::manifest {
namespace {

// A payload entry by where it goes and its hash; the place "rootfs" makes the rootfs entry (listed first).
struct Payload {
  std::string place;
  std::string hash;
};

ManifestInfo manifest_of(const std::vector<Payload>& payloads) {
  ManifestInfo m;
  for (const Payload& p : payloads) {
    if (p.place == "rootfs") {
      m.rootfs = RootfsEntry{"image-" + p.hash, "https://cdn.example/" + p.hash, p.hash, {}, {}};
    } else {
      // Files share the name "f", so pairing by name instead of by place would make the cases
      // below fail.
      m.files.push_back({"f", p.place, "https://cdn.example/" + p.hash, p.hash, {}, {}, {}});
    }
  }
  return m;
}

// The changes as letters, one per entry of the newer release: n (new), c (changed), u (unchanged).
std::string letters(const ManifestChanges& changes) {
  std::string out;
  for (Change c : changes.entries)
    out += c == Change::added ? 'n' : c == Change::changed ? 'c' : 'u';
  return out;
}

TEST(ManifestChanges, EntriesAreMatchedByWhereTheyAreInstalled) {
  struct Case {
    std::string name;
    std::optional<std::vector<Payload>> older; // none: no release before
    std::vector<Payload> newer;
    std::string changes;
    // Indexes into the older release, with its rootfs at 0 when it has one: removing an image and
    // "/a" gives {0, 1}.
    std::vector<std::size_t> removed;
  };
  // With "/a" twice in the older release (hashes 1, 2) and three times in the newer (2, 2, 3), the
  // first pair differs, the second agrees and the third has no partner: "cun". Pairing equal
  // hashes first would give "ucn".
  const Case cases[] = {
      {"no release before", std::nullopt, {{"/a", "1"}, {"/b", "2"}}, "nn", {}},
      {"the same tree", {{{"/a", "1"}, {"/b", "2"}}}, {{"/a", "1"}, {"/b", "2"}}, "uu", {}},
      {"one file rewritten in place", {{{"/a", "1"}, {"/b", "2"}}}, {{"/a", "1"}, {"/b", "3"}}, "uc", {}},
      {"the tree moved, its bytes the same",
       {{{"/a", "1"}, {"/b", "2"}}},
       {{"/x/a", "1"}, {"/x/b", "2"}},
       "nn",
       {0, 1}},
      {"listed in another order",
       {{{"/b", "2"}, {"/a", "1"}, {"/c", "3"}}},
       {{"/a", "1"}, {"/c", "4"}, {"/d", "5"}},
       "ucn",
       {0}},
      {"a new image", {{{"rootfs", "1"}}}, {{"rootfs", "2"}}, "c", {}},
      {"the same image", {{{"rootfs", "1"}}}, {{"rootfs", "1"}}, "u", {}},
      {"an image replaced by a tree", {{{"rootfs", "1"}}}, {{"/a", "1"}}, "n", {0}},
      {"an empty install location is not the image", {{{"rootfs", "1"}}}, {{"", "1"}}, "n", {0}},
      {"two entries at one place pair in order",
       {{{"/a", "1"}, {"/a", "2"}}},
       {{"/a", "2"}, {"/a", "2"}, {"/a", "3"}},
       "cun",
       {}},
      {"everything removed", {{{"rootfs", "1"}, {"/a", "2"}}}, {}, "", {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null pointer stands for no release before; the older manifest sits in a named variable so
    // that the pointer stays valid during the call.
    const std::optional<ManifestInfo> older = c.older ? std::optional(manifest_of(*c.older)) : std::nullopt;
    const ManifestChanges changes = compare_manifests(older ? &*older : nullptr, manifest_of(c.newer));
    EXPECT_EQ(letters(changes), c.changes);
    EXPECT_EQ(changes.removed, c.removed);
  }
}

TEST(ManifestChanges, TotalsCountBytesAsFarAsTheSizesAreKnown) {
  const ManifestInfo older = manifest_of({{"/a", "1"}, {"/b", "2"}, {"/gone", "3"}, {"/gone2", "4"}});
  const ManifestInfo newer = manifest_of({{"/a", "1"}, {"/b", "5"}, {"/new", "6"}, {"/new2", "7"}});
  const ManifestChanges changes = compare_manifests(&older, newer);
  // In index order: "/a" unchanged, "/b" changed, "/new" and "/new2" added. The missing last size
  // leaves the added total at 30 bytes with one entry unsized.
  const std::vector<std::optional<std::uint64_t>> newer_sizes{10, 20, 30, std::nullopt};
  const ChangeTotals totals = change_totals(
      changes, [&](std::size_t i) { return newer_sizes[i]; },
      [](std::size_t i) -> std::optional<std::uint64_t> {
        // Index 2 is "/gone" in the older manifest; "/gone2" at 3 has no size, so two entries are
        // removed but 7 bytes counted.
        return i == 2 ? std::optional<std::uint64_t>(7) : std::nullopt;
      });
  EXPECT_EQ(totals.unchanged.count, 1u);
  EXPECT_EQ(totals.unchanged.bytes, 10u);
  EXPECT_EQ(totals.changed.count, 1u);
  EXPECT_EQ(totals.changed.bytes, 20u);
  EXPECT_EQ(totals.added.count, 2u);
  EXPECT_EQ(totals.added.bytes, 30u);
  EXPECT_EQ(totals.added.unsized, 1u);
  EXPECT_EQ(totals.removed.count, 2u);
  EXPECT_EQ(totals.removed.bytes, 7u);
  EXPECT_EQ(totals.removed.unsized, 1u);

  // Without a way to know sizes, every entry is counted and none is sized.
  const ChangeTotals unsized = change_totals(changes, {}, {});
  EXPECT_EQ(unsized.added.count, 2u);
  EXPECT_EQ(unsized.added.unsized, 2u);
  EXPECT_EQ(unsized.removed.unsized, 2u);
}

// Any entry serves the bytes of its hash, whatever its kind or place; only the exact hash is found.
TEST(PayloadsByHash, FindsTheFirstEntryWithTheExactHash) {
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  ManifestInfo m = manifest_of({{"rootfs", a}, {"/x", b}, {"/y", b}});
  // Comes after the rootfs (0), "/x" (1) and "/y" (2), so its index is 3.
  m.files.push_back({"tree", "./", "https://cdn.example/zip", std::string(64, 'c'), {}, {}, "archive"});
  const PayloadsByHash held(m);
  EXPECT_EQ(held.find(a), 0u);
  EXPECT_EQ(held.find(b), 1u);
  EXPECT_EQ(held.find(std::string(64, 'c')), 3u);
  for (const std::string& other : {std::string(64, 'B'), b.substr(0, 63), b + "b", std::string(), std::string(64, 'd')})
    EXPECT_EQ(held.find(other), std::nullopt) << other;

  // A tree of many files, its hashes in no order: each is found at its own entry.
  ManifestInfo tree;
  std::vector<std::string> hashes;
  for (unsigned i = 0; i < 5000; ++i) {
    // The remainder scatters the order (i = 1 gives "2916-1", i = 2 gives "829-2"), and the suffix
    // keeps the hashes distinct.
    hashes.push_back(std::to_string((i * 7919u) % 5003u) + "-" + std::to_string(i));
    tree.files.push_back({"f", "/f" + std::to_string(i), "u", hashes.back(), {}, {}, {}});
  }
  const PayloadsByHash index(tree);
  for (std::size_t i = 0; i < hashes.size(); ++i)
    ASSERT_EQ(index.find(hashes[i]), i);
  // Remainders stay below 5003, so this text cannot be among the hashes.
  EXPECT_EQ(index.find("5003-0"), std::nullopt);
}

} // namespace
} // namespace cvk::manifest
