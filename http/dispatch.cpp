// From a request that has been read to the handler chain that answers it.
#include <sys/sendfile.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "http/server_impl.h"
#include "serverlog/log.h"
#include "serverlog/recovery.h"

namespace http {

Handler Server::Impl::recoveryHandler() {
  return Handler{"recovery", [](CallContext& ctx, RequestContext& req) {
                   if (!serverlog::runRecovering([&] { req.next(ctx); })) req.abortWithStatus(500);
                 }};
}

RunOn Server::Impl::route(RequestContext& rc) {
  Request& req = rc.request();
  RequestUri uri = parseTarget(req.target, req.host);
  if (uri.schemeMissing)
    GENLOG_F(Error, "error happened when try to parse the rawURL({}): missing protocol scheme", req.target);
  const bool noHost = uri.host.empty() && req.protocol == "HTTP/1.1" && req.method != "CONNECT";
  rc.setUri(std::move(uri));
  if (noHost) {
    rc.setChain(&noHostChain);
    return RunOn::kIoThread;
  }
  const Route* r = router->match(req.method, rc.path(), rc);
  rc.setChain(r ? &r->chain : &notFoundChain);
  return r ? r->runOn : RunOn::kIoThread;
}

asio::awaitable<asio::error_code> Server::Impl::writeStream(Connection& c, std::string& head, Response& r) {
  asio::error_code ec;
  constexpr size_t kPiece = 4096;
  constexpr int64_t kSmallBody = 8192;
  const int64_t length = r.streamLength;
  int64_t copied = 0;
  if (length <= kSmallBody) {
    // A small body leaves with its head in one write.
    head.resize(head.size() + static_cast<size_t>(length));
    char* at = head.data() + head.size() - static_cast<size_t>(length);
    while (copied < length) {
      long n = r.stream->read(at + copied, static_cast<size_t>(length - copied), copied);
      if (n <= 0) break;
      copied += n;
    }
    head.resize(head.size() - static_cast<size_t>(length - copied));
    co_await asio::async_write(c.socket, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
  } else {
    // A larger body flushes its head first.
    co_await asio::async_write(c.socket, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
    // From a file, the kernel copies the bytes to the socket itself. Any
    // failure of that falls back to reading and writing from the same
    // offset, which tells a failing file (a short body) from a failing
    // connection (a write error).
    const int fd = ec ? -1 : r.stream->fileDescriptor();
    if (fd >= 0 && c.socket.native_non_blocking()) {
      constexpr int64_t kSendPiece = 1 << 20;
      while (!ec && copied < length) {
        off_t offset = static_cast<off_t>(copied);
        const ssize_t n = ::sendfile(c.socket.native_handle(), fd, &offset,
                                     static_cast<size_t>(std::min(kSendPiece, length - copied)));
        if (n > 0) {
          copied += n;
        } else if (n == 0) {
          break;  // the file ends before the length: a short body
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
          co_await c.socket.async_wait(asio::ip::tcp::socket::wait_write,
                                       asio::redirect_error(asio::use_awaitable, ec));
        } else if (errno != EINTR) {
          break;
        }
      }
    }
    std::string piece;
    while (!ec && copied < length) {
      if (piece.empty()) piece.resize(kPiece);
      size_t want = static_cast<size_t>(std::min<int64_t>(kPiece, length - copied));
      long n = r.stream->read(piece.data(), want, copied);
      if (n <= 0) break;
      copied += n;
      co_await asio::async_write(c.socket, asio::buffer(piece.data(), static_cast<size_t>(n)),
                                 asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  if (!ec && copied < length) {
    SYSLOG_F(Error, "Error={}, remoteAddr={}",
             fmt::format("copied {} bytes from body stream instead of {} bytes", copied, length), c.remoteAddress());
    co_return asio::error::eof;  // the connection ends after a short body
  }
  co_return ec;
}

}  // namespace http
