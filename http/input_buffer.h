// A connection's input: bytes received and not yet consumed. Its memory goes
// back to a per-thread free list whenever it is empty, so a connection that
// waits for its next request holds no buffer.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "base/buffer_pool.h"

namespace http {

class InputBuffer {
 public:
  static constexpr size_t kChunk = 16 * 1024;

  InputBuffer() = default;
  InputBuffer(const InputBuffer&) = delete;
  InputBuffer& operator=(const InputBuffer&) = delete;
  ~InputBuffer() { release(); }

  std::string_view view() const { return {data_ + begin_, end_ - begin_}; }
  size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }

  // Room for at least `want` more bytes, compacting or growing as needed
  // (which moves the buffered bytes).
  void reserve(size_t want) {
    if (!data_) acquire();
    if (capacity_ - end_ >= want) return;
    size_t used = size();
    if (begin_ > 0 && capacity_ - used >= want) {
      std::memmove(data_, data_ + begin_, used);
    } else {
      size_t cap = capacity_;
      while (cap - used < want) cap *= 2;
      char* bigger = allocate(cap);
      std::memcpy(bigger, data_ + begin_, used);
      giveBack();
      data_ = bigger;
      capacity_ = cap;
    }
    begin_ = 0;
    end_ = used;
  }
  char* writePtr() { return data_ + end_; }
  size_t writable() const { return capacity_ - end_; }
  void commit(size_t n) { end_ += n; }

  void consume(size_t n) {
    begin_ += n;
    if (begin_ >= end_) release();
  }
  void release() {
    giveBack();
    capacity_ = begin_ = end_ = 0;
  }

 private:
  // Buffers of the standard size are recycled per thread. Large ones (a
  // long head) come from the shared buffer pool, whose kept buffers are
  // already paged in; the sizes between come from the heap.
  static std::vector<std::unique_ptr<char[]>>& freeList() {
    thread_local std::vector<std::unique_ptr<char[]>> list;
    return list;
  }
  void acquire() {
    auto& list = freeList();
    if (!list.empty()) {
      data_ = list.back().release();
      list.pop_back();
    } else {
      data_ = new char[kChunk];
    }
    capacity_ = kChunk;
    begin_ = end_ = 0;
  }
  // Takes a buffer of at least `capacity` bytes, which is raised to what the
  // buffer holds.
  static char* allocate(size_t& capacity) {
    if (capacity < base::kPooledFrom) return new char[capacity];
    char* pooled = base::takeLargeBuffer(capacity);
    if (!pooled) throw std::bad_alloc();
    return pooled;
  }
  // Frees the buffer, or keeps it for the next use.
  void giveBack() {
    if (!data_) return;
    if (capacity_ >= base::kPooledFrom) {
      base::giveLargeBuffer(data_, capacity_);
    } else if (capacity_ == kChunk && freeList().size() < 32) {
      freeList().emplace_back(data_);
    } else {
      delete[] data_;
    }
    data_ = nullptr;
  }

  char* data_ = nullptr;
  size_t capacity_ = 0, begin_ = 0, end_ = 0;
};

}  // namespace http
