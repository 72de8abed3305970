// From a request that has been read to the handler chain that answers it.
#include <cerrno>
#include <cstring>

#include "http/server_impl.h"
#include "serverlog/log.h"

namespace http {

RunOn Server::Impl::route(RequestContext& rc) {
  Request& req = rc.request();
  RequestUri uri = parseTarget(req.target, req.host);
  if (uri.schemeMissing)
    GENLOG_F(Error, "error happened when try to parse the rawURL({}): missing protocol scheme", req.target);
  const bool noHost = uri.host.empty() && req.protocol == "HTTP/1.1" && req.method != "CONNECT";
  rc.setUri(std::move(uri));
  if (noHost) {
    rc.setChain(&noHostChain);
    return RunOn::ioThread;
  }
  const Route* r = router->match(req.method, rc.path(), rc);
  rc.setChain(r ? &r->chain : &notFoundChain);
  return r ? r->runOn : RunOn::ioThread;
}

asio::awaitable<asio::error_code> Server::Impl::writeStream(Connection& c, std::string& head, Response& r) {
  asio::error_code ec;
  constexpr size_t kPiece = 4096;
  const int64_t length = r.streamLength;
  int64_t copied = 0;
  std::string piece;
  // Small bodies leave with their head; larger ones flush the head first.
  if (length <= 8192) {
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
    co_await asio::async_write(c.socket, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
    piece.resize(kPiece);
    while (!ec && copied < length) {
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
