// A connection's input: bytes received and not yet consumed. Its memory goes
// back to a per-thread free list whenever it is empty, so a connection that
// waits for its next request holds no buffer.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace http {

class InputBuffer {
 public:
  static constexpr size_t kChunk = 16 * 1024;

  InputBuffer() = default;
  InputBuffer(const InputBuffer&) = delete;
  InputBuffer& operator=(const InputBuffer&) = delete;
  ~InputBuffer() { release(); }

  std::string_view view() const { return {data_.get() + begin_, end_ - begin_}; }
  size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }

  // Room for at least `want` more bytes, compacting or growing as needed
  // (which moves the buffered bytes).
  void reserve(size_t want) {
    if (!data_) acquire();
    if (capacity_ - end_ >= want) return;
    size_t used = size();
    if (begin_ > 0 && capacity_ - used >= want) {
      std::memmove(data_.get(), data_.get() + begin_, used);
    } else {
      size_t cap = capacity_;
      while (cap - used < want) cap *= 2;
      std::unique_ptr<char[]> bigger(new char[cap]);
      std::memcpy(bigger.get(), data_.get() + begin_, used);
      giveBack();
      data_ = std::move(bigger);
      capacity_ = cap;
    }
    begin_ = 0;
    end_ = used;
  }
  char* writePtr() { return data_.get() + end_; }
  size_t writable() const { return capacity_ - end_; }
  void commit(size_t n) { end_ += n; }

  void consume(size_t n) {
    begin_ += n;
    if (begin_ >= end_) release();
  }
  void release() {
    giveBack();
    data_.reset();
    capacity_ = begin_ = end_ = 0;
  }

 private:
  // Buffers of the standard size are recycled per thread.
  static std::vector<std::unique_ptr<char[]>>& freeList() {
    thread_local std::vector<std::unique_ptr<char[]>> list;
    return list;
  }
  void acquire() {
    auto& list = freeList();
    if (!list.empty()) {
      data_ = std::move(list.back());
      list.pop_back();
    } else {
      data_.reset(new char[kChunk]);
    }
    capacity_ = kChunk;
    begin_ = end_ = 0;
  }
  void giveBack() {
    if (data_ && capacity_ == kChunk && freeList().size() < 32) freeList().push_back(std::move(data_));
  }

  std::unique_ptr<char[]> data_;
  size_t capacity_ = 0, begin_ = 0, end_ = 0;
};

}  // namespace http
