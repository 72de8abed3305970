#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "base/buffer_pool.h"
#include "base/recycling.h"
#include "base/unique_fd.h"

namespace base {
namespace {

// Room for `capacity` bytes holding `out`'s bytes, or false when the budget
// or the system refuses it.
bool grow(Bytes& out, std::size_t capacity) {
  Buffer bigger = allocateBuffer(capacity);
  if (!bigger) return false;
  if (out.size > 0) std::memcpy(bigger.get(), out.data.get(), out.size);
  out.data = std::move(bigger);
  return true;
}

}  // namespace

void BufferRelease::operator()(char* buffer) const {
  if (capacity >= kPooledFrom) {
    giveLargeBuffer(buffer, capacity);
  } else {
    delete[] buffer;
    giveToBudget(capacity);
  }
}

Buffer allocateBuffer(std::size_t capacity, Refusal refusal) {
  if (capacity >= kPooledFrom) {
    char* buffer = takeLargeBuffer(capacity);
    return Buffer(buffer, BufferRelease{buffer ? capacity : 0});
  }
  if (refusal == Refusal::kNever)
    forceFromBudget(capacity);
  else if (!takeFromBudget(capacity))
    return Buffer(nullptr, BufferRelease{capacity});
  Buffer buffer(new (std::nothrow) char[capacity], BufferRelease{capacity});
  if (!buffer) giveToBudget(capacity);
  return buffer;
}

Status readAll(int fd, std::string_view path, std::size_t firstCapacity, Bytes& out) {
  for (;;) {
    if (out.size == out.capacity() &&
        !grow(out, out.capacity() == 0 ? std::max<std::size_t>(firstCapacity, 1) : out.capacity() * 2))
      return Status::PathError("read", path, ENOMEM);
    const ssize_t n = ::read(fd, out.data.get() + out.size, out.capacity() - out.size);
    if (n > 0) {
      out.size += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return {};
    } else if (errno != EINTR) {
      return Status::PathError("read", path, errno);
    }
  }
}

Status readFile(const std::string& path, Bytes& out) {
  // Non-blocking, so that a named pipe without a writer cannot hold the open.
  const UniqueFd fd = openFile(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return Status::PathError("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    return Status::PathError("open", path, ENXIO);
  // One byte more than the reported size, so that the end shows without
  // another buffer.
  return readAll(fd.get(), path, st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 4096, out);
}

Status readTextFile(const std::string& path, std::string& text) {
  text.clear();
  // Non-blocking, so that a named pipe put in the file's place cannot hold
  // up the open.
  const UniqueFd fd = openFile(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return Status::PathError("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  // Not through the budget: the budget's own refresh reads host files.
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n > 0) {
      text.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return {};
    } else if (errno != EINTR) {
      text.resize(text.rfind('\n') + 1);  // npos + 1 is 0
      return {};
    }
  }
}

long readAt(int fd, char* into, std::size_t size, std::int64_t offset) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, into + got, size - got, static_cast<off_t>(offset + static_cast<std::int64_t>(got)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<long>(got);
}

}  // namespace base
