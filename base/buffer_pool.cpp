#include "base/buffer_pool.h"

#include <sys/mman.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace base {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kGranule = std::size_t{1} << 20;
// Kept on top of what is in use, at most; more goes back at once.
constexpr std::size_t kKeptAtMost = std::size_t{512} << 20;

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

void unmap(char* buffer, std::size_t capacity) { ::munmap(buffer, capacity); }

}  // namespace

char* takeLargeBuffer(std::size_t& capacity) {
  capacity = (capacity + kGranule - 1) / kGranule * kGranule;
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
  void* mapped = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return mapped == MAP_FAILED ? nullptr : static_cast<char*>(mapped);
}

void giveLargeBuffer(char* buffer, std::size_t capacity) {
  Pool& p = pool();
  std::lock_guard<std::mutex> guard(p.lock);
  if (p.keptBytes + capacity > kKeptAtMost) {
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
