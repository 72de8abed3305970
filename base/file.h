// Reading files, with failures described as "<operation> <path>: <reason>"
// and the reason in lower case ("open /x: no such file or directory").
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"

namespace base {

// Frees a buffer of file content where it came from: the pool of large
// buffers (buffer_pool.h) or the heap.
struct BufferRelease {
  std::size_t capacity = 0;
  void operator()(char* buffer) const;
};
using Buffer = std::unique_ptr<char[], BufferRelease>;

// Whether the budget (recycling.h) may refuse a buffer: kNever for small
// memory a connection cannot do without (its standard input buffer), which
// is counted all the same. Pooled sizes (kPooledFrom and more) may always
// be refused.
enum class Refusal { kAllowed, kNever };

// Room for `capacity` bytes (or more), left uninitialised and counted in the
// budget until freed; null when the budget or the system refuses it.
Buffer allocateBuffer(std::size_t capacity, Refusal refusal = Refusal::kAllowed);

// Bytes in a buffer of their own, left uninitialised until written: a whole
// file read into one costs no clearing and is handed on without a copy.
struct Bytes {
  Buffer data;
  std::size_t size = 0;

  std::size_t capacity() const { return data ? data.get_deleter().capacity : 0; }
  std::string_view view() const { return {data.get(), size}; }
};

// Reads from `fd` to its end, appending to `out` and growing it as needed
// (to at least `firstCapacity` at first). A buffer that the budget
// (recycling.h) or the system refuses fails as "read <path>: cannot
// allocate memory" before anything more is read. On any
// failure the bytes read before it stay in `out`.
Status readAll(int fd, std::string_view path, std::size_t firstCapacity, Bytes& out);

// Reads the whole file named `path`, following symbolic links. A directory
// fails at its first read with "is a directory". Names that are neither
// regular files nor directories (pipes, devices, sockets) are refused at the
// open with "no such device or address", so a read never waits on a writer
// or runs without end. The size the file reports only sizes the first
// buffer: the read goes to the file's end as it is then.
Status readFile(const std::string& path, Bytes& out);

// The text of a host file (/proc, /sys, a system database), which fails only
// when the file cannot be opened: a name that opens but is no regular file
// gives no text, and a read that fails midway keeps the complete lines read
// before it, so that a line cut short is never taken for a whole one.
Status readTextFile(const std::string& path, std::string& text);
using TextFileReader = std::function<Status(const std::string& path, std::string& text)>;

// Reads up to `size` bytes at `offset`, as many as the file holds there:
// the count read, or -1 with errno set. Interrupted reads are retried.
long readAt(int fd, char* into, std::size_t size, std::int64_t offset);

}  // namespace base
