// Bytes that arrive a part at a time (a request's head and body), held in
// one buffer that is counted in the memory budget (recycling.h).
//
// The buffer doubles as bytes are added, but never past the most its owner
// said to expect, and a growth that the budget or the system refuses fails
// with nothing changed; a buffer of up to base::kInputChunk bytes is counted
// but never refused. Cleared, it keeps a buffer of up to
// base::kRequestBytesKept bytes for the next use (still counted), so that
// small requests one after another cost no allocation; a larger one goes
// back at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/file.h"

namespace base {

class CountedBytes {
 public:
  CountedBytes() = default;
  CountedBytes(const CountedBytes&) = delete;
  CountedBytes& operator=(const CountedBytes&) = delete;

  // The most these bytes will grow to; the buffer never grows past it.
  void expect(std::size_t most) { most_ = most; }
  // False, with nothing changed, when the room is refused.
  [[nodiscard]] bool append(std::string_view more);
  // False, and empty, when the room is refused.
  [[nodiscard]] bool assign(std::string_view bytes) {
    size_ = 0;
    return append(bytes);
  }

  char* data() { return buffer_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {buffer_.get(), size_}; }
  operator std::string_view() const { return view(); }

  // Empties, and forgets the expected size.
  void clear();

 private:
  std::size_t capacity() const { return buffer_ ? buffer_.get_deleter().capacity : 0; }

  Buffer buffer_;
  std::size_t size_ = 0;
  std::size_t most_ = SIZE_MAX;
};

}  // namespace base
