// The server's end of a test client's connection, for tests that run the
// server in their own process: the accepted socket is one of this process's
// descriptors, the one whose peer is the client's local address.
#pragma once

#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "test_client.h"

namespace testing_support {

// The port of a TCP socket's address, IPv4 or IPv6 (the server listens on
// both, so its accepted sockets are IPv6 with the client's IPv4 address
// mapped into it); 0 for anything else.
inline uint16_t portOf(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  return 0;
}

inline uint16_t localPort(int fd) {
  sockaddr_storage addr{};
  socklen_t length = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) return 0;
  return portOf(addr);
}

inline uint16_t peerPort(int fd) {
  sockaddr_storage addr{};
  socklen_t length = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) return 0;
  return portOf(addr);
}

// The descriptor of the accepted socket at the other end of `client`, once
// the server has accepted it; -1 when that does not happen within `limit`.
inline int serverSideOf(const Client& client, uint16_t serverPort, std::chrono::milliseconds limit = kDeadline) {
  const uint16_t clientPort = localPort(client.fd());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
      const int fd = std::stoi(entry.path().filename().string());
      if (fd != client.fd() && peerPort(fd) == clientPort && localPort(fd) == serverPort) return fd;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < deadline);
  return -1;
}

// True once the server has taken every byte sent so far off the socket
// `serverSide`, within `limit`.
inline bool drained(int serverSide, std::chrono::milliseconds limit = kDeadline) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int queued = 0;
    if (::ioctl(serverSide, FIONREAD, &queued) == 0 && queued == 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace testing_support
