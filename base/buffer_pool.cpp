#include "base/buffer_pool.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

namespace base {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kGranule = std::size_t{1} << 20;

struct Kept {
  char* buffer;
  std::size_t capacity;
  Clock::time_point freedAt;
};

struct Pool {
  std::mutex lock;
  std::vector<Kept> kept;
  std::size_t keptBytes = 0;
};

Pool& pool() {
  static Pool* p = new Pool();  // outlives every read, the static ones' included
  return *p;
}

char* mapAnonymous(std::size_t size) {
  void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return mapped == MAP_FAILED ? nullptr : static_cast<char*>(mapped);
}

// Unmaps and gives the bytes back to the budget.
void unmap(char* buffer, std::size_t capacity) {
  ::munmap(buffer, capacity);
  giveToBudget(capacity);
}

// Unmaps what the ends of a mapping cut away; they were never counted.
void trim(char* buffer, std::size_t capacity) { ::munmap(buffer, capacity); }

// Maps `capacity` bytes (rounded up to whole huge pages from one huge page
// on), aligned to a huge page and advised to use huge pages where the host
// allows them. A 10 MB read into a fresh buffer then takes a handful of
// page faults rather than thousands, which after a quiet spell saves most
// of the CPU such a burst of reads costs. Where the host has no huge pages,
// the advice changes nothing. The bytes are counted in the budget already.
char* mapHugeWhereAllowed(std::size_t capacity) {
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  if (capacity < kHugePage) return mapAnonymous(capacity);
  // One huge page more than needed, then the ends cut away so that what
  // stays starts on a huge-page boundary.
  char* const start = mapAnonymous(capacity + kHugePage);
  if (!start) return nullptr;
  const std::size_t lead = (kHugePage - reinterpret_cast<std::uintptr_t>(start) % kHugePage) % kHugePage;
  char* const buffer = start + lead;
  if (lead > 0) trim(start, lead);
  trim(buffer + capacity, kHugePage - lead);
  ::madvise(buffer, capacity, MADV_HUGEPAGE);
  return buffer;
}

// The size a buffer of `capacity` bytes is mapped with.
std::size_t mappedSize(std::size_t capacity) {
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  const std::size_t unit = capacity < kHugePage ? kGranule : kHugePage;
  return (capacity + unit - 1) / unit * unit;
}

// Takes every kept buffer out of the pool and unmaps it.
void releaseAllKept() { releaseIdleBuffers(-std::chrono::hours(1)); }

}  // namespace

char* takeLargeBuffer(std::size_t& capacity) {
  capacity = mappedSize(capacity);
  {
    Pool& p = pool();
    std::lock_guard<std::mutex> guard(p.lock);
    // The smallest kept buffer that fits, unless it is more than twice too big.
    auto best = p.kept.end();
    for (auto it = p.kept.begin(); it != p.kept.end(); ++it)
      if (it->capacity >= capacity && it->capacity <= 2 * capacity &&
          (best == p.kept.end() || it->capacity < best->capacity))
        best = it;
    if (best != p.kept.end()) {
      char* buffer = best->buffer;
      capacity = best->capacity;
      p.keptBytes -= capacity;
      *best = p.kept.back();
      p.kept.pop_back();
      return buffer;
    }
  }
  if (!takeFromBudget(capacity)) {
    releaseAllKept();
    if (!takeFromBudget(capacity)) return nullptr;
  }
  char* const buffer = mapHugeWhereAllowed(capacity);
  if (!buffer) giveToBudget(capacity);
  return buffer;
}

void giveLargeBuffer(char* buffer, std::size_t capacity) {
  Pool& p = pool();
  std::lock_guard<std::mutex> guard(p.lock);
  if (p.keptBytes + capacity > kPoolKeptAtMost) {
    unmap(buffer, capacity);
    return;
  }
  p.kept.push_back({buffer, capacity, Clock::now()});
  p.keptBytes += capacity;
}

void releaseIdleBuffers(Clock::duration idle) {
  std::vector<Kept> released;
  {
    Pool& p = pool();
    std::lock_guard<std::mutex> guard(p.lock);
    const auto before = Clock::now() - idle;
    auto stays = std::partition(p.kept.begin(), p.kept.end(), [before](const Kept& k) { return k.freedAt > before; });
    released.assign(stays, p.kept.end());
    p.kept.erase(stays, p.kept.end());
    for (const Kept& k : released) p.keptBytes -= k.capacity;
  }
  for (const Kept& k : released) unmap(k.buffer, k.capacity);
}

std::size_t keptBufferBytes() {
  Pool& p = pool();
  std::lock_guard<std::mutex> guard(p.lock);
  return p.keptBytes;
}

}  // namespace base
