#include "serverlog/output.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "serverlog/line_writer.h"

namespace serverlog {
namespace {

// Room for a burst of lines while a reader is slow, small enough to be
// negligible beside the service's own buffers.
constexpr std::size_t kQueueBytes = 1 << 20;

struct Writers {
  LineWriter* output;
  LineWriter* error;
};

void forEach(void (LineWriter::*step)());

// Made before main() starts, like the loggers, and kept for the life of the
// process. When both
// streams lead to the same file (2>&1), one writer serves both, so that a
// line of one never lands inside a line of the other.
Writers& writers() {
  static Writers made = [] {
    struct stat out {
    }, err{};
    const bool same = ::fstat(STDOUT_FILENO, &out) == 0 && ::fstat(STDERR_FILENO, &err) == 0 &&
                      out.st_dev == err.st_dev && out.st_ino == err.st_ino;
    Writers w{};
    if (same) {
      w.output = w.error = new LineWriter({STDOUT_FILENO, STDERR_FILENO}, 2 * kQueueBytes);
    } else {
      w.output = new LineWriter({STDOUT_FILENO}, kQueueBytes);
      w.error = new LineWriter({STDERR_FILENO}, kQueueBytes);
    }
    pthread_atfork([] { forEach(&LineWriter::beforeFork); }, [] { forEach(&LineWriter::afterForkInParent); },
                   [] { forEach(&LineWriter::afterForkInChild); });
    return w;
  }();
  return made;
}

void forEach(void (LineWriter::*step)()) {
  Writers& w = writers();
  (w.output->*step)();
  if (w.error != w.output) (w.error->*step)();
}

[[maybe_unused]] const Writers& readyAtStart = writers();

}  // namespace

bool writeLine(Stream stream, std::string line) {
  Writers& w = writers();
  return stream == Stream::kOutput ? w.output->write(STDOUT_FILENO, std::move(line))
                                   : w.error->write(STDERR_FILENO, std::move(line));
}

bool flushOutput(std::chrono::steady_clock::time_point deadline, std::chrono::steady_clock::duration stallLimit) {
  Writers& w = writers();
  bool done = w.output->flush(deadline, stallLimit);
  if (w.error != w.output) done = w.error->flush(deadline, stallLimit) && done;
  return done;
}

std::uint64_t droppedLines() {
  Writers& w = writers();
  return w.output->dropped() + (w.error != w.output ? w.error->dropped() : 0);
}

}  // namespace serverlog
