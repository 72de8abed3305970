// Small helpers for in-process tests: a blocking TCP client and captures of
// standard output and standard error.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/unique_fd.h"
#include "serverlog/output.h"

namespace testing_support {

// How long a test waits for what it looks for before it fails: long, as a
// run on a busy machine or under a sanitizer is slow, and a passing test
// waits only as long as it takes.
constexpr std::chrono::milliseconds kDeadline = std::chrono::seconds(20);

// Polls `condition` until it holds, for at most `limit`; says whether it held.
// Tests wait for what they look for this way, never for a fixed time.
template <class Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds limit = kDeadline) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class Client {
 public:
  explicit Client(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
    int one = 1;
    ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }

  void send(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(fd_.get(), data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send");
      off += static_cast<size_t>(n);
    }
  }

  int fd() const { return fd_.get(); }

  // Ends this side's sending, as a client does that has sent its last request.
  void shutdownSending() { ::shutdown(fd_.get(), SHUT_WR); }

  // Reads until `done(buffer)` holds, the peer closes, or the time runs out.
  template <class Done>
  std::string readUntil(Done done, std::chrono::milliseconds limit = kDeadline) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done(buffer_)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char chunk[65536];
      ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      buffer_.append(chunk, static_cast<size_t>(n));
    }
    return buffer_;
  }

  // One whole response (head and Content-Length body), taken off the buffer.
  std::string response(std::chrono::milliseconds limit = kDeadline) {
    auto complete = [](const std::string& b) { return responseLength(b) != std::string::npos; };
    readUntil(complete, limit);
    size_t n = responseLength(buffer_);
    if (n == std::string::npos) n = buffer_.size();
    std::string r = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return r;
  }

  // True when the peer closes with nothing further sent, within `limit`.
  bool closedWithin(std::chrono::milliseconds limit = kDeadline) {
    readUntil([](const std::string&) { return false; }, limit);
    return closed_ && buffer_.empty();
  }

  static size_t responseLength(const std::string& b) {
    size_t end = b.find("\r\n\r\n");
    if (end == std::string::npos) return std::string::npos;
    size_t length = 0;
    size_t cl = b.find("Content-Length: ");
    if (cl != std::string::npos && cl < end) length = std::stoul(b.substr(cl + 16));
    if (b.compare(0, 12, "HTTP/1.1 304") == 0 || b.compare(0, 12, "HTTP/1.1 100") == 0) length = 0;
    return b.size() >= end + 4 + length ? end + 4 + length : std::string::npos;
  }

 private:
  base::UniqueFd fd_;
  std::string buffer_;
  bool closed_ = false;
};

// Sends a standard descriptor (1 or 2) to a temporary file while alive.
// Whatever the process wrote to it through stdio or the service's output
// (serverlog/output.h) before is flushed first, and the text read includes
// every line the service wrote before the read.
class CapturedDescriptor {
 public:
  explicit CapturedDescriptor(int fd) : fd_(fd) {
    flushServiceOutput();
    std::fflush(nullptr);
    saved_.reset(::dup(fd_));
    file_ = std::tmpfile();
    ::dup2(::fileno(file_), fd_);
  }
  ~CapturedDescriptor() {
    flushServiceOutput();
    std::fflush(nullptr);
    ::dup2(saved_.get(), fd_);
    std::fclose(file_);
  }
  CapturedDescriptor(const CapturedDescriptor&) = delete;
  CapturedDescriptor& operator=(const CapturedDescriptor&) = delete;

  std::string text() const {
    flushServiceOutput();
    std::string out;
    std::rewind(file_);
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file_)) > 0) out.append(chunk, n);
    return out;
  }

 private:
  static void flushServiceOutput() {
    serverlog::flushOutput(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  }

  int fd_;
  base::UniqueFd saved_;
  std::FILE* file_;
};

class CapturedStderr : public CapturedDescriptor {
 public:
  CapturedStderr() : CapturedDescriptor(STDERR_FILENO) {}
};

// Standard output, where the handlers write their lines. Test failures are
// reported there too while it is captured, so check after it is released.
class CapturedStdout : public CapturedDescriptor {
 public:
  CapturedStdout() : CapturedDescriptor(STDOUT_FILENO) {}
};

}  // namespace testing_support
