#include "serverlog/line_writer.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace serverlog {
namespace {

// How a descriptor is written.
enum class Way {
  kAtOnce,    // write() never waits for a reader: regular files, /dev/null
  kSocket,    // send() without waiting, the rest by the thread
  kByThread,  // pipes, terminals and the rest: only the thread writes
};

Way wayOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Way::kByThread;
  if (S_ISREG(st.st_mode)) return Way::kAtOnce;
  if (S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3)) return Way::kAtOnce;  // /dev/null
  if (S_ISSOCK(st.st_mode)) return Way::kSocket;
  return Way::kByThread;
}

constexpr size_t kRefused = static_cast<size_t>(-1);

// Writes what the output takes now, from `from` on: the offset reached, or
// kRefused on an error other than "would block".
size_t writeWithoutWaiting(int fd, Way way, const std::string& line, size_t from) {
  while (from < line.size()) {
    const ssize_t n = way == Way::kSocket
                          ? ::send(fd, line.data() + from, line.size() - from, MSG_DONTWAIT | MSG_NOSIGNAL)
                          : ::write(fd, line.data() + from, line.size() - from);
    if (n > 0) {
      from += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return from;
    } else {
      return kRefused;
    }
  }
  return from;
}

struct Pending {
  int fd;
  std::string line;
  size_t written;  // bytes already out, when the line began on the caller's thread
};

}  // namespace

struct LineWriter::Shared {
  struct Target {
    int fd;
    Way way;
  };
  std::vector<Target> targets;
  size_t capacity = 0;

  std::mutex lock;
  std::condition_variable work;      // the thread waits here for lines
  std::condition_variable progress;  // flushes wait here for lines to finish
  std::vector<Pending> queue;        // taken, not yet handed to the thread
  size_t pendingBytes = 0;           // queued or being written by the thread
  uint64_t taken = 0;                // lines taken, ever
  uint64_t finished = 0;             // of those, written or refused
  uint64_t dropped = 0;
  Clock::time_point lastFinished{};
  int flushers = 0;
  bool threadRunning = false;
  bool threadWaiting = false;
  bool forkedChild = false;  // writes on the caller's thread
  std::atomic<bool> stopping{false};

  Way wayTo(int fd) const {
    for (const Target& t : targets)
      if (t.fd == fd) return t.way;
    return Way::kByThread;
  }

  // Called with the lock held.
  void finish(size_t bytes, bool written) {
    pendingBytes -= bytes;
    ++finished;
    if (!written) ++dropped;
    lastFinished = Clock::now();
    if (flushers > 0) progress.notify_all();
  }
};

namespace {

// Writes the rest of `p`, waiting as long as the output needs: false when the
// output refused it or the writer is stopping.
bool writeRest(const std::atomic<bool>& stopping, Pending& p) {
  while (p.written < p.line.size()) {
    const ssize_t n = ::write(p.fd, p.line.data() + p.written, p.line.size() - p.written);
    if (n > 0) {
      p.written += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A non-blocking output: wait until it takes more, looking at the
      // stop now and then.
      pollfd out{p.fd, POLLOUT, 0};
      while (!stopping.load(std::memory_order_relaxed) && ::poll(&out, 1, 200) == 0) {
      }
      if (stopping.load(std::memory_order_relaxed)) return false;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

// With every signal blocked, which the new thread inherits. Called with the
// lock held.
bool LineWriter::startThread(const std::shared_ptr<Shared>& shared) {
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  bool started = true;
  try {
    std::thread([shared] { drain(shared); }).detach();
  } catch (const std::system_error&) {
    started = false;  // tried again with the next line
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  shared->threadRunning = started;
  return started;
}

void LineWriter::drain(const std::shared_ptr<Shared>& shared) {
  Shared& s = *shared;
  std::vector<Pending> batch;
  std::unique_lock<std::mutex> held(s.lock);
  for (;;) {
    while (s.queue.empty() && !s.stopping) {
      s.threadWaiting = true;
      s.work.wait(held);
    }
    s.threadWaiting = false;
    if (s.stopping) return;
    batch.swap(s.queue);
    held.unlock();
    for (Pending& p : batch) {
      const bool written = writeRest(s.stopping, p);
      held.lock();
      s.finish(p.line.size(), written);
      held.unlock();
    }
    batch.clear();  // keeps its room for the next swap
    held.lock();
  }
}

LineWriter::LineWriter(std::initializer_list<int> fds, size_t capacity) : shared_(std::make_shared<Shared>()) {
  bool needsThread = false;
  for (int fd : fds) {
    shared_->targets.push_back({fd, wayOf(fd)});
    needsThread = needsThread || shared_->targets.back().way != Way::kAtOnce;
  }
  shared_->capacity = capacity;
  // Ready before the first line where lines may have to wait.
  std::lock_guard<std::mutex> held(shared_->lock);
  if (needsThread) startThread(shared_);
}

LineWriter::~LineWriter() {
  {
    std::lock_guard<std::mutex> held(shared_->lock);
    shared_->stopping = true;
  }
  shared_->work.notify_all();
}

bool LineWriter::write(int fd, std::string line) {
  Shared& s = *shared_;
  bool wake = false;
  {
    std::lock_guard<std::mutex> held(s.lock);
    if (s.forkedChild) {
      Pending p{fd, std::move(line), 0};
      const bool written = writeRest(s.stopping, p);
      ++s.taken;
      s.finish(0, written);
      return written;
    }
    size_t written = 0;
    const Way way = s.wayTo(fd);
    // At once only when nothing is pending, so that lines keep their order.
    if (way != Way::kByThread && s.taken == s.finished) {
      written = writeWithoutWaiting(fd, way, line, 0);
      if (written == kRefused || written == line.size()) {
        ++s.taken;
        s.finish(0, written != kRefused);
        return written != kRefused;
      }
    }
    // A line that began at once always finds the queue empty, so it is never
    // cut by a drop.
    if (s.pendingBytes > 0 && s.pendingBytes + line.size() > s.capacity) {
      ++s.dropped;
      return false;
    }
    if (!s.threadRunning && !startThread(shared_)) {
      ++s.dropped;
      return false;
    }
    s.pendingBytes += line.size();
    ++s.taken;
    s.queue.push_back(Pending{fd, std::move(line), written});
    wake = s.threadWaiting;
    s.threadWaiting = false;
  }
  if (wake) s.work.notify_one();
  return true;
}

bool LineWriter::flush(Clock::time_point deadline, Clock::duration stallLimit) {
  Shared& s = *shared_;
  std::unique_lock<std::mutex> held(s.lock);
  const uint64_t target = s.taken;
  const Clock::time_point began = Clock::now();
  ++s.flushers;
  bool done = false;
  for (;;) {
    if (s.finished >= target) {
      done = true;
      break;
    }
    Clock::time_point giveUp = deadline;
    if (stallLimit != Clock::duration::max()) giveUp = std::min(giveUp, std::max(s.lastFinished, began) + stallLimit);
    if (Clock::now() >= giveUp) break;
    s.progress.wait_until(held, giveUp);
  }
  --s.flushers;
  return done;
}

uint64_t LineWriter::dropped() const {
  std::lock_guard<std::mutex> held(shared_->lock);
  return shared_->dropped;
}

void LineWriter::beforeFork() { shared_->lock.lock(); }

void LineWriter::afterForkInParent() { shared_->lock.unlock(); }

void LineWriter::afterForkInChild() {
  Shared& s = *shared_;
  s.queue.clear();
  s.pendingBytes = 0;
  s.finished = s.taken;
  s.flushers = 0;
  s.threadRunning = false;
  s.threadWaiting = false;
  s.forkedChild = true;
  s.lock.unlock();
}

}  // namespace serverlog
