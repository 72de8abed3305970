// A connection's input: bytes received and not yet consumed. Its memory goes
// back to a per-thread free list whenever it is empty, so a connection that
// waits for its next request holds no buffer. Every buffer is counted in the
// memory budget (base/recycling.h): the standard one always, a larger one
// for a long head (or trailer line) only if it fits.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/recycling.h"

namespace http {

class InputBuffer {
 public:
  static constexpr size_t kChunk = base::kInputChunk;

  InputBuffer() = default;
  InputBuffer(const InputBuffer&) = delete;
  InputBuffer& operator=(const InputBuffer&) = delete;
  ~InputBuffer() { release(); }

  std::string_view view() const { return {data_.get() + begin_, end_ - begin_}; }
  size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }

  // Room for at least `want` more bytes, compacting or growing as needed
  // (which moves the buffered bytes); false, with nothing changed, when the
  // memory is refused.
  [[nodiscard]] bool reserve(size_t want) {
    if (!data_ && !acquire()) return false;
    if (capacity() - end_ >= want) return true;
    size_t used = size();
    if (begin_ > 0 && capacity() - used >= want) {
      std::memmove(data_.get(), data_.get() + begin_, used);
    } else {
      size_t cap = capacity();
      while (cap - used < want) cap *= 2;
      // Buffers of base::kPooledFrom and more come from the pool of large
      // buffers, whose kept buffers are already paged in; smaller ones from
      // the heap.
      base::Buffer bigger = base::allocateBuffer(cap, base::Refusal::kAllowed);
      if (!bigger) return false;
      std::memcpy(bigger.get(), data_.get() + begin_, used);
      giveBack();
      data_ = std::move(bigger);
    }
    begin_ = 0;
    end_ = used;
    return true;
  }
  char* writePtr() { return data_.get() + end_; }
  size_t writable() const { return capacity() - end_; }
  void commit(size_t n) { end_ += n; }

  void consume(size_t n) {
    begin_ += n;
    if (begin_ >= end_) release();
  }
  void release() {
    giveBack();
    begin_ = end_ = 0;
  }

 private:
  size_t capacity() const { return data_ ? data_.get_deleter().capacity : 0; }

  // Buffers of the standard size are recycled per thread.
  static std::vector<base::Buffer>& freeList() {
    thread_local std::vector<base::Buffer> list;
    return list;
  }
  bool acquire() {
    auto& list = freeList();
    if (!list.empty()) {
      data_ = std::move(list.back());
      list.pop_back();
    } else {
      data_ = base::allocateBuffer(kChunk, base::Refusal::kNever);
    }
    begin_ = end_ = 0;
    return static_cast<bool>(data_);
  }
  void giveBack() {
    if (data_ && capacity() == kChunk && freeList().size() < base::kInputChunksKept)
      freeList().push_back(std::move(data_));
    data_.reset();
  }

  base::Buffer data_;
  size_t begin_ = 0, end_ = 0;
};

}  // namespace http
