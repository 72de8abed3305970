// Accepting connections: socket options, hand-out to the I/O threads, and the
// bounded retry when descriptors run out.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio.hpp>
#include <cerrno>

#include "http/server_impl.h"

namespace http {

using asio::redirect_error;
using asio::use_awaitable;
using asio::ip::tcp;

namespace {

void setSocketOptions(tcp::socket& s) {
  asio::error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);
  s.set_option(asio::socket_base::keep_alive(true), ignored);
  int seconds = 60;
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

const std::chrono::milliseconds kAcceptRetry[] = {std::chrono::milliseconds(0),   std::chrono::milliseconds(10),
                                                  std::chrono::milliseconds(50),  std::chrono::milliseconds(100),
                                                  std::chrono::milliseconds(200), std::chrono::milliseconds(500),
                                                  std::chrono::milliseconds(1000)};

bool outOfDescriptors(const asio::error_code& ec) {
  return ec.value() == EMFILE || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory;
}

}  // namespace

asio::awaitable<void> Server::Impl::acceptLoop() {
  size_t failures = 0;
  asio::steady_timer pause(acceptor->get_executor());
  auto nextWorkerRef = [this]() -> Worker& {
    return *workers[nextWorker.fetch_add(1, std::memory_order_relaxed) % workers.size()];
  };
  auto adopt = [this](tcp::socket socket, Worker& w) {
    setSocketOptions(socket);
    asio::co_spawn(w.ctx, serve(std::move(socket), w), asio::detached);
  };
  asio::error_code ignored;
  acceptor->non_blocking(true, ignored);
  for (;;) {
    Worker* w = &nextWorkerRef();
    asio::error_code ec;
    tcp::socket socket = co_await acceptor->async_accept(w->ctx, redirect_error(use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
    if (!ec) {
      failures = 0;
      adopt(std::move(socket), *w);
      // Take every connection already waiting, so that a burst of clients
      // is not served one turn of the event loop at a time.
      for (;;) {
        w = &nextWorkerRef();
        tcp::socket more = acceptor->accept(w->ctx, ec);
        if (ec) break;
        adopt(std::move(more), *w);
      }
      if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    }
    // Out of descriptors: back off by the fixed steps, silently.
    if (outOfDescriptors(ec)) {
      auto wait = kAcceptRetry[std::min(failures, std::size(kAcceptRetry) - 1)];
      ++failures;
      if (wait.count() > 0) {
        pause.expires_after(wait);
        co_await pause.async_wait(redirect_error(use_awaitable, ec));
      }
    }
  }
}

}  // namespace http
