// Large buffers (whole-file reads, file pieces, long heads), mapped from the
// system and, once freed, kept a while for the next use: a fresh mapping
// costs a page fault for every 4 KiB then written. Kept buffers that go
// unused for a while go back to the system (releaseIdleBuffers), so that the
// memory a burst took returns once the burst is over. Every mapped byte,
// kept or in use, is counted in the budget (recycling.h).
#pragma once

#include <chrono>
#include <cstddef>

#include "base/recycling.h"

namespace base {

// A buffer of at least `capacity` bytes, which is rounded up to what the
// buffer holds; null when the budget or the system refuses the memory. A
// new mapping that would not fit the budget releases the kept buffers first.
char* takeLargeBuffer(std::size_t& capacity);
// Gives back a buffer from takeLargeBuffer, with the capacity it returned.
void giveLargeBuffer(char* buffer, std::size_t capacity);

// Returns to the system the kept buffers unused for `idle` or longer.
void releaseIdleBuffers(std::chrono::steady_clock::duration idle);
// The bytes of the buffers kept now; for tests.
std::size_t keptBufferBytes();

}  // namespace base
