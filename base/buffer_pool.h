// Large buffers for whole-file reads, mapped from the system and, once
// freed, kept a while for the next read: a fresh mapping costs a page fault
// for every 4 KiB the read then writes. Kept buffers that go unused for a
// while go back to the system (releaseIdleBuffers), so that the memory a
// burst of reads took returns once the burst is over.
#pragma once

#include <chrono>
#include <cstddef>

namespace base {

// Buffers from this size on come from the pool; smaller ones from the heap.
inline constexpr std::size_t kPooledFrom = std::size_t{256} << 10;

// A buffer of at least `capacity` bytes, which is rounded up to what the
// buffer holds; null when the system refuses the memory.
char* takeLargeBuffer(std::size_t& capacity);
// Gives back a buffer from takeLargeBuffer, with the capacity it returned.
void giveLargeBuffer(char* buffer, std::size_t capacity);

// Returns to the system the kept buffers unused for `idle` or longer.
void releaseIdleBuffers(std::chrono::steady_clock::duration idle);
// The bytes of the buffers kept now; for tests and the bench.
std::size_t keptBufferBytes();

}  // namespace base
