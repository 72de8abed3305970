#include "base/recycling.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <map>
#include <mutex>

#include "base/buffer_pool.h"
#include "base/memory_room.h"
#include "base/unique_fd.h"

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

// Reads host files through descriptors opened at their first read and kept,
// each read again from its start (the kernel writes /proc and cgroup files
// anew for every read from offset 0). The refresh then hands the kernel no
// file name while serving, and costs no open. A name that could not be
// opened stays unopened.
Status readKeptOpen(const std::string& path, std::string& text) {
  static std::mutex lock;
  static std::map<std::string, UniqueFd>* kept = new std::map<std::string, UniqueFd>();
  std::lock_guard<std::mutex> guard(lock);
  auto it = kept->find(path);
  if (it == kept->end()) it = kept->emplace(path, openFile(path, O_RDONLY | O_NONBLOCK)).first;
  if (!it->second) return Status::PathError("open", path, ENOENT);
  text.clear();
  char chunk[4096];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(it->second.get(), chunk, sizeof chunk, at);
    if (n > 0) {
      text.append(chunk, static_cast<std::size_t>(n));
      at += n;
    } else if (n == 0 || errno != EINTR) {
      if (n < 0) text.resize(text.rfind('\n') + 1);  // complete lines only; npos + 1 is 0
      return {};
    }
  }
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
  refreshBudget(readKeptOpen);
  trimHeapAfterPeak();
}

}  // namespace base
