// What the host can still give the process, from its figures: the system's
// available memory and the memory limits of the process's control groups.
#include "base/memory_room.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace base {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
// The system's room is the MemAvailable figure, given here in kB, which kAvailable states in
// bytes.
const std::string kMeminfo = "MemTotal:       33554432 kB\nMemFree:         1048576 kB\nMemAvailable:    8388608 kB\n";
constexpr uint64_t kAvailable = uint64_t{8388608} * 1024;  // 8 GiB

using Files = std::map<std::string, std::string>;

// Captures the map by reference, so it must outlive the reader; an unknown path fails like a
// missing file.
TextFileReader readerOf(const Files& files, std::vector<std::string>* asked = nullptr) {
  return [&files, asked](const std::string& path, std::string& text) -> Status {
    if (asked) asked->push_back(path);
    auto it = files.find(path);
    if (it == files.end()) return Status::PathError("open", path, ENOENT);
    text = it->second;
    return {};
  };
}

std::string bytes(uint64_t n) { return std::to_string(n) + "\n"; }

// The v1 case passes "total_", so its cache lines read total_active_file and total_inactive_file.
std::string fileCache(uint64_t active, uint64_t inactive, const std::string& prefix = "") {
  return "anon 1000\n" + prefix + "active_file " + std::to_string(active) + "\n" + prefix + "inactive_file " +
         std::to_string(inactive) + "\nshmem 0\n";
}

// The room is the smallest of MemAvailable and, for the process's group and each group above it
// that has a limit, that limit less the group's usage, with active and inactive file cache counted
// as free; with nothing readable there is no answer.
TEST(MemoryRoom, LeastOfTheSystemAndEachLimitedGroup) {
  const std::string v2 = "/sys/fs/cgroup/app/web";
  const std::string v1 = "/sys/fs/cgroup/memory/app";
  // A path of / in /proc/self/cgroup means /sys/fs/cgroup itself, so that root case gives 256 - 56
  // = 200 MiB even without meminfo.
  struct Case {
    const char* what;
    Files files;
    std::optional<uint64_t> room;
  };
  // Limit 1024 MiB, usage 600 MiB and 200 MiB of file cache leave 1024 - (600 - 200) = 624 MiB;
  // the parent's 512 - 100 = 412 MiB beats the system; usage over the limit gives 0, not a wrapped
  // value; the v1 case gives 1024 - (700 - 300) = 624 MiB, and its very large limit value counts
  // as no limit.
  const std::vector<Case> cases = {
      {"nothing readable", {}, std::nullopt},
      {"the system alone", {{"/proc/meminfo", kMeminfo}}, kAvailable},
      {"a group without limit",
       {{"/proc/meminfo", kMeminfo},
        {"/proc/self/cgroup", "0::/app/web\n"},
        {v2 + "/memory.max", "max\n"},
        {v2 + "/memory.current", bytes(900 * kMiB)}},
       kAvailable},
      {"the group's limit, its file cache counted as free",
       {{"/proc/meminfo", kMeminfo},
        {"/proc/self/cgroup", "0::/app/web\n"},
        {v2 + "/memory.max", bytes(1024 * kMiB)},
        {v2 + "/memory.current", bytes(600 * kMiB)},
        {v2 + "/memory.stat", fileCache(100 * kMiB, 100 * kMiB)}},
       624 * kMiB},
      {"a limit on a group above",
       {{"/proc/meminfo", kMeminfo},
        {"/proc/self/cgroup", "0::/app/web\n"},
        {v2 + "/memory.max", "max\n"},
        {v2 + "/memory.current", bytes(10 * kMiB)},
        {"/sys/fs/cgroup/app/memory.max", bytes(512 * kMiB)},
        {"/sys/fs/cgroup/app/memory.current", bytes(100 * kMiB)}},
       412 * kMiB},
      {"the root of a namespaced hierarchy",
       {{"/proc/self/cgroup", "0::/\n"},
        {"/sys/fs/cgroup/memory.max", bytes(256 * kMiB)},
        {"/sys/fs/cgroup/memory.current", bytes(56 * kMiB)}},
       200 * kMiB},
      {"a group over its limit",
       {{"/proc/meminfo", kMeminfo},
        {"/proc/self/cgroup", "0::/app/web\n"},
        {v2 + "/memory.max", bytes(100 * kMiB)},
        {v2 + "/memory.current", bytes(150 * kMiB)}},
       0},
      {"the v1 memory controller's limit",
       {{"/proc/meminfo", kMeminfo},
        {"/proc/self/cgroup", "5:cpu,cpuacct:/\n4:memory:/app\n0::/\n"},
        {v1 + "/memory.usage_in_bytes", bytes(700 * kMiB)},
        {v1 + "/memory.stat", "cache 1\nhierarchical_memory_limit " + std::to_string(1024 * kMiB) + "\n" +
                                  fileCache(0, 300 * kMiB, "total_")}},
       624 * kMiB},
      {"the v1 controller without limit",
       {{"/proc/meminfo", kMeminfo},
        {"/proc/self/cgroup", "4:memory:/app\n"},
        {v1 + "/memory.usage_in_bytes", bytes(700 * kMiB)},
        {v1 + "/memory.stat", "hierarchical_memory_limit 9223372036854771712\n"}},
       kAvailable},
  };
  for (const Case& c : cases) EXPECT_EQ(memoryRoom(readerOf(c.files)), c.room) << c.what;
}

}  // namespace
}  // namespace base
