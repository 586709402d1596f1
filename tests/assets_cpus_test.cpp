/*
 * Checks how a CPU count is derived from the affinity and the cgroup quotas, using fake /proc and
 * /sys trees under a sandbox root. The quota arithmetic is tested alone through cpus_of_quota.
 * Then available_cpus runs on whole trees, where the group in proc/self/cgroup and the mounts in
 * proc/self/mountinfo together lead to the quota files.
 */
#include "assets/cpus.hpp"

#include "support/sandbox.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cvk::assets {
namespace {

namespace fs = std::filesystem;

// 150000 over 100000 is 1.5 and gives 2; 50000 over 100000 gives 1, so a small quota does not end
// in zero CPUs. No limit (max or -1), text that is not a number and a zero period give no value.
TEST(AvailableCpus, QuotasRoundUp) {
  const struct {
    std::string quota;
    std::string period;
    std::optional<unsigned> cpus;
  } cases[] = {
      {"max", "100000", std::nullopt}, {"-1", "100000", std::nullopt}, {"150000", "100000", 2u},
      {"100000", "100000", 1u},        {"50000", "100000", 1u},        {"400000", "100000", 4u},
      {"x", "100000", std::nullopt},   {"100000", "0", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cpus_of_quota(c.quota, c.period), c.cpus) << c.quota << " " << c.period;
}

// A fake /proc and /sys: the quota of the process's group or of any group above it limits the count, for the
// unified hierarchy and for the v1 "cpu" controller, also when the mount shows only a subtree.
TEST(AvailableCpus, CgroupQuotasLimitTheAffinity) {
  test::Sandbox box;
  const std::string mountinfo_v2 = "30 1 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";
  const std::string mountinfo_v1 = "30 1 0:26 / /sys/fs/cgroup/cpu,cpuacct rw shared:9 - cgroup cgroup rw,cpu,cpuacct\n"
                                   "31 1 0:27 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n";
  // The mount's root is /docker/abc, so a process in that group finds its files directly in the
  // mount point, without docker/abc in the path.
  const std::string mountinfo_v1_subtree = "30 1 0:26 /docker/abc /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n";
  const struct {
    std::string what;
    std::string cgroup;
    std::string mountinfo;
    std::vector<std::pair<std::string, std::string>> files;
    unsigned affinity;
    // The smaller of the affinity and the tightest rounded quota: 250000 over 100000 is 2.5,
    // rounds up to 3 and is below an affinity of 8.
    unsigned expected;
  } cases[] = {
      {"v2 own group", "0::/app/job\n", mountinfo_v2, {{"sys/fs/cgroup/app/job/cpu.max", "150000 100000\n"}}, 8, 2},
      {"v2 parent group",
       "0::/app/job\n",
       mountinfo_v2,
       {{"sys/fs/cgroup/app/job/cpu.max", "max 100000\n"}, {"sys/fs/cgroup/app/cpu.max", "300000 100000\n"}},
       8,
       3},
      {"v2 no limit", "0::/app\n", mountinfo_v2, {{"sys/fs/cgroup/app/cpu.max", "max 100000\n"}}, 6, 6},
      {"v2 affinity below quota", "0::/\n", mountinfo_v2, {{"sys/fs/cgroup/cpu.max", "800000 100000\n"}}, 2, 2},
      {"v1 cpu,cpuacct",
       "5:memory:/x\n4:cpu,cpuacct:/x\n0::/\n",
       mountinfo_v1,
       {{"sys/fs/cgroup/cpu,cpuacct/x/cpu.cfs_quota_us", "100000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/x/cpu.cfs_period_us", "100000\n"}},
       4,
       1},
      {"v1 unlimited",
       "4:cpu:/\n",
       mountinfo_v1_subtree,
       {{"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "-1\n"}, {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
       4,
       4},
      {"v1 subtree mount",
       "4:cpu:/docker/abc\n",
       mountinfo_v1_subtree,
       {{"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "250000\n"}, {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
       8,
       3},
      {"nothing readable", "", "", {}, 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path root = box.work() / "root";
    // Clears the tree so that quota files of the case before cannot limit this one.
    fs::remove_all(root);
    box.write(root / "proc/self/cgroup", c.cgroup);
    box.write(root / "proc/self/mountinfo", c.mountinfo);
    for (const auto& [path, text] : c.files)
      box.write(root / path, text);
    EXPECT_EQ(available_cpus(root, c.affinity), c.expected);
  }
  // The real machine's count is not known here, so the check is just for one or more.
  EXPECT_GE(available_cpus(), 1u);
}

} // namespace
} // namespace cvk::assets
