// Closing a connection after its last answer without cutting the answer.
//
// A socket closed while bytes from the client wait unread in it, or that
// receives bytes after its close, resets the connection, and the client
// loses whatever of the answer it has not yet received. So after the last
// answer this side shuts its sending (the client sees the answer end), then
// drops what the client still sends until the client closes too, and only
// then closes. A client that never closes is bounded: 5 s without a byte
// from it, 30 s in all (the bounds of nginx's lingering close). That leaves
// time for a client to take an answer still queued in the socket and read
// on to the end, and frees a connection whose client keeps sending. While
// it lingers the connection holds no task and no input buffer: its bytes are
// dropped as the kernel hands them over, and the worker's sweep ends it at
// its deadline.
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "http/server_impl.h"

namespace http {
namespace {

constexpr auto kLingerQuiet = std::chrono::seconds(5);   // without a byte from the client
constexpr auto kLingerLimit = std::chrono::seconds(30);  // in all
// Drops per turn of the event loop, so that a client that keeps sending
// does not hold the thread.
constexpr int kDropsPerTurn = 16;

// Drops what the client has sent, without waiting: the count dropped, 0 at
// the client's end, -1 with errno set when nothing waits or on failure.
// MSG_TRUNC has the kernel drop the bytes rather than copy them.
ssize_t dropInput(int socket, char* scratch, size_t size) {
  for (;;) {
    const ssize_t n = ::recv(socket, scratch, size, MSG_DONTWAIT | MSG_TRUNC);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Bytes sent and not yet acknowledged by the client's side.
int unacknowledged(int socket) {
  int n = 0;
  if (::ioctl(socket, SIOCOUTQ, &n) != 0) return 0;
  return n;
}

}  // namespace

bool Connection::lingeredOut() {
  if (!lingering) return false;
  asio::error_code ec;
  return socket.available(ec) == 0 && unacknowledged(socket.native_handle()) == 0;
}

void Server::Impl::lingeringClose(std::unique_ptr<Connection> conn) {
  Connection& c = *conn;
  // A client that has closed its side has nothing unread left in the socket.
  if (c.worker.closing || c.inputEnded) return;
  c.in.release();
  asio::error_code ec;
  c.socket.shutdown(Socket::shutdown_send, ec);
  if (ec) return;
  c.lingering = true;
  c.timedOut = false;
  const Clock::time_point now = Clock::now();
  c.idleUntil = now + kLingerLimit;
  c.deadline = now + kLingerQuiet;
  linger(std::move(conn));
}

void Server::Impl::linger(std::unique_ptr<Connection> conn) {
  Connection& c = *conn;
  for (int i = 0; i < kDropsPerTurn; ++i) {
    const ssize_t n = dropInput(c.socket.native_handle(), c.worker.dropped, sizeof c.worker.dropped);
    if (n == 0) return;  // the client has closed: so does this side
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) return;
      // Nothing more for now: wait, with no task, for the client's next bytes
      // or its close.
      c.socket.async_wait(Socket::wait_read, [this, conn = std::move(conn)](const asio::error_code& ec) mutable {
        if (ec || conn->timedOut || conn->worker.closing) return;
        linger(std::move(conn));
      });
      return;
    }
    c.deadline = std::min(Clock::now() + kLingerQuiet, c.idleUntil);
  }
  // The client keeps sending: the thread serves its other connections first.
  asio::post(c.worker.ctx, [this, conn = std::move(conn)]() mutable {
    if (!conn->timedOut && !conn->worker.closing && conn->socket.is_open()) linger(std::move(conn));
  });
}

}  // namespace http
