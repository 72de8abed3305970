#include "staticfiles/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "base/unique_fd.h"
#include "staticfiles/memory_room.h"

namespace staticfiles {

std::string errorText(int errorNumber) {
  const char* d = strerrordesc_np(errorNumber);
  std::string text = d ? d : "errno " + std::to_string(errorNumber);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string pathError(std::string_view op, std::string_view path, int errorNumber) {
  std::string e;
  e.reserve(op.size() + path.size() + 32);
  e += op;
  e += ' ';
  e += path;
  e += ": ";
  e += errorText(errorNumber);
  return e;
}

namespace {

// Room for `size` bytes of a file's content, or null when the host cannot
// spare it or the allocation is refused.
std::unique_ptr<char[]> contentBuffer(size_t size) {
  if (!mayHold(size)) return nullptr;
  return std::unique_ptr<char[]>(new (std::nothrow) char[size]);
}

}  // namespace

bool readWholeFile(const std::string& path, http::ByteBuffer& content, std::string& error) {
  // Non-blocking, so that a named pipe without a writer cannot hold the open.
  const base::UniqueFd fd = base::openFile(path, O_RDONLY | O_NONBLOCK);
  if (!fd) {
    error = pathError("open", path, errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    error = pathError("open", path, ENXIO);
    return false;
  }
  // The reported size only sizes the first buffer; the read goes to the end.
  // A file that does not fit in memory fails as a read that found no memory
  // for its content.
  size_t capacity = st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 4096;
  std::unique_ptr<char[]> data = contentBuffer(capacity);
  size_t used = 0;
  for (;;) {
    if (used == capacity) {
      std::unique_ptr<char[]> bigger = contentBuffer(capacity * 2);
      if (bigger) std::memcpy(bigger.get(), data.get(), used);
      data = std::move(bigger);
      capacity *= 2;
    }
    if (!data) {
      error = pathError("read", path, ENOMEM);
      return false;
    }
    ssize_t n = ::read(fd.get(), data.get() + used, capacity - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = pathError("read", path, errno);
      return false;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  content.data = std::move(data);
  content.size = used;
  return true;
}

}  // namespace staticfiles
