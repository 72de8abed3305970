// Accepting connections: socket options, hand-out to the I/O threads, and the
// bounded retry when descriptors run out.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <cerrno>

#include "http/server_impl.h"

namespace http {

using asio::redirect_error;
using asio::use_awaitable;

namespace {

void setSocketOptions(int fd) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  int seconds = 60;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

const std::chrono::milliseconds kAcceptRetry[] = {std::chrono::milliseconds(0),   std::chrono::milliseconds(10),
                                                  std::chrono::milliseconds(50),  std::chrono::milliseconds(100),
                                                  std::chrono::milliseconds(200), std::chrono::milliseconds(500),
                                                  std::chrono::milliseconds(1000)};

bool outOfDescriptors(int e) { return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM; }

}  // namespace

asio::awaitable<void> Server::Impl::acceptLoop() {
  const asio::ip::tcp protocol = acceptor->local_endpoint().protocol();
  const int listener = acceptor->native_handle();
  asio::steady_timer pause(acceptor->get_executor());
  size_t failures = 0;
  for (;;) {
    asio::error_code ec;
    co_await acceptor->async_wait(asio::ip::tcp::acceptor::wait_read, redirect_error(use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
    // Take every connection already waiting, so that a burst of clients is
    // not served one turn of the event loop at a time. The socket reaches
    // its worker as a bare descriptor: only the worker's own thread
    // registers it with the worker's event loop.
    for (;;) {
      // The client's address is taken here: a client that resets its
      // connection at once leaves none to ask for later.
      asio::ip::tcp::endpoint peer;
      socklen_t length = static_cast<socklen_t>(peer.capacity());
      const int fd = ::accept4(listener, peer.data(), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        failures = 0;
        peer.resize(length);
        setSocketOptions(fd);
        Worker& w = *workers[nextWorker.fetch_add(1, std::memory_order_relaxed) % workers.size()];
        asio::post(w.ctx, [this, &w, protocol, fd, peer] { adopt(protocol, fd, peer, w); });
        continue;
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (!outOfDescriptors(errno)) break;  // none waiting any more
      // Out of descriptors: back off by the fixed steps, silently, and try
      // again without waiting for the listener.
      const auto wait = kAcceptRetry[std::min(failures, std::size(kAcceptRetry) - 1)];
      ++failures;
      if (wait.count() > 0) {
        pause.expires_after(wait);
        co_await pause.async_wait(redirect_error(use_awaitable, ec));
      }
      if (!acceptor->is_open()) co_return;
    }
  }
}

}  // namespace http
