// Whole lines to an output that may stall (a pipe whose reader stopped
// reading, a terminal on hold) without ever making the logging thread wait
// for it.
//
// A line goes out at once, on the caller's thread, when its descriptor cannot
// make a writer wait (a regular file, /dev/null, a socket written without
// waiting) and no earlier line is still pending. Otherwise it joins a queue,
// bounded in bytes, that a thread of the writer's own empties; a line that
// finds the queue full is dropped whole and counted. Lines go out whole and
// in the order given: after a partial write, or when the output would block
// (a non-blocking pipe), the writer waits until the output takes more and
// continues the same line. A line the output refuses (its reader is gone, the
// disk is full) is dropped and counted.
//
// The thread starts with the writer where a descriptor may make lines wait,
// else with the first line that has to wait. It has every signal blocked, so
// that a signal wait elsewhere in the process still sees them all.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

namespace serverlog {

class LineWriter {
 public:
  using Clock = std::chrono::steady_clock;

  // Writes to the descriptors `fds`, whose kind is looked at once, here;
  // `capacity` bounds the bytes of the queued lines (a line on its own is
  // always taken, whatever its size).
  LineWriter(std::initializer_list<int> fds, std::size_t capacity);
  // The thread ends once the line it is writing is done; queued lines are
  // dropped.
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Writes `line` (which ends with "\n") to `fd`, one of the descriptors
  // given at construction. False when the line was dropped.
  bool write(int fd, std::string line);

  // Waits until every line taken before the call is written or dropped:
  // true then. Gives up, returning false, at `deadline`, or when no line
  // was finished for `stallLimit`.
  bool flush(Clock::time_point deadline, Clock::duration stallLimit = Clock::duration::max());

  // Lines dropped so far: refused by a full queue or by the output.
  std::uint64_t dropped() const;

  // For pthread_atfork: the writer's state is locked across a fork, and the
  // child, which has no writer thread, forgets the lines that were pending
  // (the parent writes them) and from then on writes each line on the
  // caller's thread, waiting for the output: a forked child is about to end
  // or to run another program, and starting threads there is unsafe.
  void beforeFork();
  void afterForkInParent();
  void afterForkInChild();

 private:
  struct Shared;
  static bool startThread(const std::shared_ptr<Shared>& shared);
  static void drain(const std::shared_ptr<Shared>& shared);

  std::shared_ptr<Shared> shared_;
};

}  // namespace serverlog
