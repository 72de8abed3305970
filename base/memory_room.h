// Whether a file's content can be held in memory before it is read.
//
// The kernel grants allocations on credit (overcommit): a buffer larger than
// what it can back is often granted all the same, and filling it then brings
// in the out-of-memory killer, which ends the whole service. So a large read
// first compares its size with what the host can still give. Limits that
// make the allocation itself fail (RLIMIT_AS, RLIMIT_DATA, an allocator that
// refuses) need no look ahead: the failed allocation is the answer.
#pragma once

#include <cstdint>
#include <optional>

#include "base/file.h"

namespace base {

// Smaller buffers are taken without a look at the host's memory, which
// costs a few file reads.
inline constexpr uint64_t kMemoryLookFrom = uint64_t{64} << 20;

// The bytes this process can still take, as far as the host tells: the
// least of the system's available memory (MemAvailable in /proc/meminfo) and,
// for each control group with a memory limit that the process is in (cgroup
// v2 and the v1 memory controller), the limit less the group's use that is
// not file cache the kernel can reclaim. Nothing when the host tells
// nothing. `read` reads a host file whole.
std::optional<uint64_t> memoryRoom(const TextFileReader& read);

// Whether a read may take a buffer of `bytes`: at most half the room, so
// that reads running beside it and the rest of the host keep theirs.
// Buffers below kMemoryLookFrom, and any buffer when the room is unknown,
// may be tried.
bool mayHold(uint64_t bytes, const TextFileReader& read = readTextFile);

}  // namespace base
