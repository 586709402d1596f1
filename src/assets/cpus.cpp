/*
 * Works out how many CPUs the process may use, starting from its affinity mask and lowering that
 * by any cgroup CPU quota. The group paths come from /proc/self/cgroup and the mount points from
 * /proc/self/mountinfo; joined, they give a directory from which the quota files are read upwards
 * to the mount point. Version 2 and version 1 hierarchies are both tried, and the smallest result
 * wins. Missing or unparsable data sets no limit, so the answer falls back to the affinity count
 * and is at least 1.
 */
#include "assets/cpus.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace cvk::assets {
namespace {

namespace fs = std::filesystem;

// An empty file gives an empty string; nullopt means that it could not be opened.
std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Empty fields are kept, so empty text yields one empty field and the result is never empty. The
// views point into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find(separator, start);
    out.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// A group's directory as the process sees it: the group path of /proc/self/cgroup is relative to the root of
// the hierarchy, and the mount may show only a subtree of it (its root field in mountinfo).
struct Hierarchy {
  fs::path mount_point;
  std::string mount_root;
};

// With mount root "/docker/a" mounted at /sys/fs/cgroup, the group "/docker/a/app" becomes
// /sys/fs/cgroup/app under `root`. A group that does not begin with the mount root yields nullopt.
std::optional<fs::path> group_directory(const Hierarchy& h, std::string_view group, const fs::path& root) {
  std::string_view relative = group;
  if (h.mount_root != "/") {
    if (!relative.starts_with(h.mount_root)) return std::nullopt;
    relative.remove_prefix(h.mount_root.size());
  }
  // Joining a path that starts with a slash would discard the mount directory.
  while (relative.starts_with('/'))
    relative.remove_prefix(1);
  fs::path mount = root / h.mount_point.relative_path();
  return relative.empty() ? mount : mount / fs::path(relative);
}

// The tightest quota of the group at `dir` and every group above it, up to the mount point.
std::optional<unsigned> tightest_quota(fs::path dir, const fs::path& mount, bool v2) {
  std::optional<unsigned> tightest;
  for (;;) {
    std::optional<unsigned> cpus;
    if (v2) {
      if (auto text = read_text(dir / "cpu.max")) {
        std::vector<std::string_view> fields = split(trim_ascii(*text), ' ');
        // An unlimited group reads "max 100000"; "max" does not parse as a number, so this level
        // sets no limit.
        if (fields.size() == 2) cpus = cpus_of_quota(fields[0], fields[1]);
      }
    } else {
      auto quota = read_text(dir / "cpu.cfs_quota_us");
      auto period = read_text(dir / "cpu.cfs_period_us");
      if (quota && period) cpus = cpus_of_quota(trim_ascii(*quota), trim_ascii(*period));
    }
    // A parent's quota binds its children too: 4 CPUs here and 2 in the parent give 2. A level
    // without a quota does not stop the climb.
    if (cpus) tightest = tightest ? std::min(*tightest, *cpus) : *cpus;
    if (dir == mount || !dir.has_relative_path() || dir.parent_path() == dir) break;
    // Stops the climb by length even if the two paths never compare equal.
    if (dir.native().size() <= mount.native().size()) break;
    dir = dir.parent_path();
  }
  return tightest;
}

} // namespace

std::optional<unsigned> cpus_of_quota(std::string_view quota, std::string_view period) {
  long long q = 0;
  long long p = 0;
  auto parse = [](std::string_view text, long long& value) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
  };
  if (!parse(quota, q) || !parse(period, p) || q <= 0 || p <= 0) return std::nullopt;
  // Rounds up, so a part of a CPU counts as one: 150000 over 100000 gives (150000 + 99999) /
  // 100000 = 2.
  return static_cast<unsigned>(std::max<long long>(1, (q + p - 1) / p));
}

unsigned available_cpus(const fs::path& root, unsigned affinity_cpus) {
  unsigned cpus = std::max(1u, affinity_cpus);
  auto groups = read_text(root / "proc/self/cgroup");
  auto mounts = read_text(root / "proc/self/mountinfo");
  if (!groups || !mounts) return cpus;

  // "hierarchy-ID:controllers:path"; the v2 line has ID 0 and no controllers.
  std::optional<std::string> v2_group;
  std::optional<std::string> v1_group;
  for (std::string_view line : split(*groups, '\n')) {
    std::vector<std::string_view> f = split(line, ':');
    if (f.size() < 3) continue;
    // Cut from the whole line rather than taken from f[2], since the path may itself contain
    // colons.
    std::string path(line.substr(f[0].size() + f[1].size() + 2));
    if (f[0] == "0" && f[1].empty()) v2_group = path;
    for (std::string_view controller : split(f[1], ',')) {
      // Compared as a whole name, so "cpuset" does not match.
      if (controller == "cpu") v1_group = path;
    }
  }

  // mountinfo: "id parent major:minor root mount-point options [optional fields] - fstype source super-options"
  std::optional<Hierarchy> v2_mount;
  std::optional<Hierarchy> v1_mount;
  for (std::string_view line : split(*mounts, '\n')) {
    std::vector<std::string_view> f = split(line, ' ');
    // The number of optional fields varies, so the type and super-options are found relative to
    // the dash.
    auto dash = std::find(f.begin(), f.end(), std::string_view("-"));
    if (f.size() < 5 || dash == f.end() || f.end() - dash < 4) continue;
    std::string_view fstype = dash[1];
    Hierarchy h{fs::path(std::string(f[4])), std::string(f[3])};
    if (fstype == "cgroup2" && !v2_mount) v2_mount = h;
    if (fstype == "cgroup" && !v1_mount) {
      for (std::string_view option : split(dash[3], ',')) {
        if (option == "cpu") v1_mount = h;
      }
    }
  }

  auto limit = [&](const std::optional<Hierarchy>& mount, const std::optional<std::string>& group, bool v2) {
    if (!mount || !group) return;
    std::optional<fs::path> dir = group_directory(*mount, *group, root);
    if (!dir) return;
    if (auto quota = tightest_quota(*dir, root / mount->mount_point.relative_path(), v2)) {
      // A quota can only lower the count: 8 on a 4-CPU mask leaves 4.
      cpus = std::min(cpus, *quota);
    }
  };
  limit(v2_mount, v2_group, true);
  limit(v1_mount, v1_group, false);
  return cpus;
}

unsigned available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // A mask too small for the machine fails with EINVAL; count the online processors then.
  unsigned affinity = std::thread::hardware_concurrency();
  if (::sched_getaffinity(0, sizeof set, &set) == 0) affinity = static_cast<unsigned>(CPU_COUNT(&set));
  return available_cpus("/", affinity);
}

} // namespace cvk::assets
