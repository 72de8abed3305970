#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "base/buffer_pool.h"
#include "base/memory_room.h"
#include "base/unique_fd.h"

namespace base {
namespace {

// Room for `capacity` bytes holding `out`'s bytes, or false when the host
// cannot spare it or the allocation is refused.
bool grow(Bytes& out, std::size_t capacity) {
  if (!mayHold(capacity)) return false;
  Buffer bigger = allocateBuffer(capacity);
  if (!bigger) return false;
  if (out.size > 0) std::memcpy(bigger.get(), out.data.get(), out.size);
  out.data = std::move(bigger);
  return true;
}

}  // namespace

void BufferRelease::operator()(char* buffer) const {
  if (capacity >= kPooledFrom)
    giveLargeBuffer(buffer, capacity);
  else
    delete[] buffer;
}

Buffer allocateBuffer(std::size_t capacity) {
  if (capacity >= kPooledFrom) {
    char* buffer = takeLargeBuffer(capacity);
    return Buffer(buffer, BufferRelease{buffer ? capacity : 0});
  }
  return Buffer(new (std::nothrow) char[capacity], BufferRelease{capacity});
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
  Bytes bytes;
  const Status read = readAll(fd.get(), path, 16 * 1024, bytes);
  std::string_view whole = bytes.view();
  if (!read.ok()) whole = whole.substr(0, whole.rfind('\n') + 1);  // npos + 1 is 0
  text.assign(whole);
  return {};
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
