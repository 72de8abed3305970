// One owner for each file descriptor, so that no path out of a function, an
// exception included, can leave one open.
#pragma once

#include <string>

namespace base {

// Owns a descriptor and closes it when destroyed or given another one. It
// moves but does not copy; an empty owner holds -1.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

  // Gives the descriptor up without closing it.
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held, if any, and holds `fd` instead.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// Opens `path` with `flags` and close-on-exec, retrying when a signal
// interrupts the open. On failure the owner is empty and errno tells why; a
// path holding a NUL byte fails with EINVAL, as it would name another file.
UniqueFd openFile(const std::string& path, int flags);

}  // namespace base
