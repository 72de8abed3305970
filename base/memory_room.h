// What the host can still give this process.
//
// The kernel grants allocations on credit (overcommit): a buffer larger than
// what it can back is often granted all the same, and filling it then brings
// in the out-of-memory killer, which ends the whole service. So the memory
// budget (recycling.h) is set from this room rather than left to failed
// allocations. Limits that make the allocation itself fail (RLIMIT_AS,
// RLIMIT_DATA) need no look ahead: the failed allocation is the answer.
#pragma once

#include <cstdint>
#include <optional>

#include "base/file.h"

namespace base {

// The bytes this process can still take, as far as the host tells: the
// least of the system's available memory (MemAvailable in /proc/meminfo) and,
// for each control group with a memory limit that the process is in (cgroup
// v2 and the v1 memory controller), the limit less the group's use that is
// not file cache the kernel can reclaim. Nothing when the host tells
// nothing. `read` reads a host file whole.
std::optional<uint64_t> memoryRoom(const TextFileReader& read);

}  // namespace base
