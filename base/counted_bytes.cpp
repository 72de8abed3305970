#include "base/counted_bytes.h"

#include <algorithm>
#include <cstring>

#include "base/recycling.h"

namespace base {
namespace {

// The least first room: a usual head fits it. A larger first part gets
// exactly its size, as a head never grows after it has been stored.
constexpr std::size_t kFirstRoom = 256;

}  // namespace

bool CountedBytes::append(std::string_view more) {
  if (more.empty()) return true;
  const std::size_t want = size_ + more.size();
  if (want > capacity()) {
    const std::size_t room = std::max(want, std::min(std::max({2 * capacity(), kFirstRoom}), most_));
    // As much as a connection's standard input buffer is counted but never
    // refused: every connection may hold that much, and a spent budget must
    // not turn away the small requests that are most of the traffic.
    Buffer bigger = allocateBuffer(room, room <= kInputChunk ? Refusal::kNever : Refusal::kAllowed);
    if (!bigger) return false;
    if (size_ > 0) std::memcpy(bigger.get(), buffer_.get(), size_);
    buffer_ = std::move(bigger);
  }
  std::memcpy(buffer_.get() + size_, more.data(), more.size());
  size_ = want;
  return true;
}

void CountedBytes::clear() {
  size_ = 0;
  most_ = SIZE_MAX;
  if (capacity() > kRequestBytesKept) buffer_.reset();
}

}  // namespace base
