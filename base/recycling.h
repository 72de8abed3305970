// How the service reuses memory, and how much of it answers and requests in
// flight may hold at once.
//
// Memory is recycled four ways, each with its limit here:
// - large buffers (document reads, file pieces, long heads) go back to a
//   pool that keeps them a while (buffer_pool.h);
// - a connection's standard input buffer goes to a per-thread free list;
// - a thread keeps a few exchanges (request and response records) for its
//   next requests, each with the room of a small request head and body;
// - smaller blocks come from the heap, which the idle timer trims after a
//   peak, as the allocator itself would keep the peak for good.
//
// The budget: every buffer taken through base::allocateBuffer (the buffers
// above, and request heads and bodies, counted_bytes.h) is counted
// against one process-wide limit before it is made, and refused when it
// does not fit. The pool's kept buffers count too; they are released first
// when a new buffer would not fit otherwise. The limit is a share of what the
// host can still give this process (memory_room.h), taken at the start and
// refreshed by the idle timer, so that clients together cannot take the
// host's memory and bring in the out-of-memory killer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "base/file.h"

namespace base {

// Buffers from this size on come from the pool; smaller ones from the heap,
// which also hands blocks of this size and more straight back to the system.
inline constexpr std::size_t kPooledFrom = std::size_t{256} << 10;
// The pool keeps at most this much on top of what is in use ...
inline constexpr std::size_t kPoolKeptAtMost = std::size_t{512} << 20;
// ... and returns a kept buffer unused for this long.
inline constexpr std::chrono::seconds kPoolKeptFor{2};
// A connection's input buffer, and how many of them a thread keeps free.
inline constexpr std::size_t kInputChunk = 16 * 1024;
inline constexpr std::size_t kInputChunksKept = 32;
// Exchanges a thread keeps for its next requests, and the room for a
// request's head, and for its body, that an exchange keeps between requests.
inline constexpr std::size_t kExchangesKept = 16;
inline constexpr std::size_t kRequestBytesKept = 64 << 10;
// A file body up to this size goes out with its head in one write; a larger
// one a step of at most this size at a time, each step through a buffer
// lent from the pool for that step alone.
inline constexpr std::int64_t kSmallFileBody = 32 << 10;
inline constexpr std::size_t kFilePiece = std::size_t{1} << 20;
// The heap is trimmed once its free part has grown past this after a peak.
inline constexpr std::size_t kHeapTrimFrom = std::size_t{16} << 20;

// The budget's share of the room: in-flight buffers may take up to half of
// what the host can still give, so that the rest of the process (socket
// buffers, heap, code) and of the host keep theirs.
inline constexpr unsigned kBudgetShareDivisor = 2;

// Counts `bytes` against the budget; false, with nothing counted, when they
// do not fit. Lock-free: one atomic add, and a subtraction on refusal.
bool takeFromBudget(std::size_t bytes);
// Counts `bytes` whether or not they fit, for memory that cannot be refused.
void forceFromBudget(std::size_t bytes);
// Gives back what a take counted.
void giveToBudget(std::size_t bytes);
// The bytes counted now, and the limit.
std::uint64_t budgetHeld();
std::uint64_t budgetLimit();
// Sets the limit outright (tests); no limit is the largest value.
void setBudgetLimit(std::uint64_t bytes);
// Sets the limit from the host's room now: a share of the room plus what the
// budget holds already (which the room no longer shows). No limit when the
// host tells nothing.
void refreshBudget(const TextFileReader& read = readTextFile);

// The idle timer's round, once a second: returns kept buffers unused for
// kPoolKeptFor, refreshes the budget (from host files kept open after their
// first read, so that serving opens no file of the host), and trims the
// heap after a peak.
void recycleIdleMemory();

}  // namespace base
