#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace cvk::assets {

// How many processors this process may keep busy: the processors of its CPU affinity mask, further limited by
// the CPU quota of its control group (cgroup v2 "cpu.max", or the v1 CFS quota) and of every group above it;
// at least 1.
unsigned available_cpus();

// The same, with the files of /proc and /sys read below `root` in place of "/" (tests give a fake tree).
unsigned available_cpus(const std::filesystem::path& root, unsigned affinity_cpus);

// The processors a quota allows: `quota` over `period` rounded up, at least 1; nothing for no limit
// ("max" or a negative quota) or text that is not a quota.
std::optional<unsigned> cpus_of_quota(std::string_view quota, std::string_view period);

} // namespace cvk::assets
