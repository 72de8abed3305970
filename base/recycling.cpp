#include "base/recycling.h"

#include <malloc.h>

#include <atomic>
#include <limits>

#include "base/buffer_pool.h"
#include "base/memory_room.h"

namespace base {
namespace {

constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

std::atomic<std::uint64_t> held{0};
std::atomic<std::uint64_t> limit{kNoLimit};

// The heap's bytes in use at its peak since the last trim.
std::size_t heapPeak = 0;

// Trims the heap once the bytes in use have fallen well below their peak
// and the free part is large: the allocator keeps freed blocks below its
// mapping threshold in its arenas for good, where a burst of connections
// leaves them. Quiet while the use stays level, so a steady load pays
// nothing but the count.
void trimHeapAfterPeak() {
  const struct mallinfo2 info = ::mallinfo2();
  if (info.uordblks > heapPeak) heapPeak = info.uordblks;
  if (info.fordblks < kHeapTrimFrom || heapPeak < info.uordblks + kHeapTrimFrom) return;
  ::malloc_trim(0);
  heapPeak = info.uordblks;
}

}  // namespace

bool takeFromBudget(std::size_t bytes) {
  const std::uint64_t before = held.fetch_add(bytes, std::memory_order_relaxed);
  if (before + bytes <= limit.load(std::memory_order_relaxed)) return true;
  held.fetch_sub(bytes, std::memory_order_relaxed);
  return false;
}

void forceFromBudget(std::size_t bytes) { held.fetch_add(bytes, std::memory_order_relaxed); }

void giveToBudget(std::size_t bytes) { held.fetch_sub(bytes, std::memory_order_relaxed); }

std::uint64_t budgetHeld() { return held.load(std::memory_order_relaxed); }

std::uint64_t budgetLimit() { return limit.load(std::memory_order_relaxed); }

void setBudgetLimit(std::uint64_t bytes) { limit.store(bytes, std::memory_order_relaxed); }

void refreshBudget(const TextFileReader& read) {
  const std::optional<std::uint64_t> room = memoryRoom(read);
  setBudgetLimit(room ? (*room + budgetHeld()) / kBudgetShareDivisor : kNoLimit);
}

void recycleIdleMemory() {
  releaseIdleBuffers(kPoolKeptFor);
  refreshBudget();
  trimHeapAfterPeak();
}

}  // namespace base
