#include "http/exchange.h"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

#include "base/recycling.h"
#include "http/date.h"
#include "http/failure_report.h"
#include "http/server_impl.h"
#include "serverlog/log.h"

namespace http {
namespace {

constexpr int64_t kSmallBody = base::kSmallFileBody;
constexpr size_t kCopyPiece = base::kFilePiece;
constexpr size_t kFirstPiece = base::kFirstFilePiece;

bool wouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

// Sends `iov` (advanced past what went) without waiting: the count sent,
// 0 when the socket is full, -1 on failure with errno set.
ssize_t sendNow(int socket, iovec* iov, int count, int flags) {
  msghdr message{};
  message.msg_iov = iov;
  message.msg_iovlen = static_cast<size_t>(count);
  for (;;) {
    const ssize_t n = ::sendmsg(socket, &message, flags | MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    return wouldBlock(errno) ? 0 : -1;
  }
}

// Sends up to `count` bytes of `file` from `offset` without waiting: the
// count sent; 0 when the file ends there; -1 with errno set on failure or
// when the socket is full.
ssize_t sendFileNow(int socket, int file, int64_t offset, size_t count) {
  for (;;) {
    off_t at = static_cast<off_t>(offset);
    const ssize_t n = ::sendfile(socket, file, &at, count);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// The file the body stream reads, or -1.
int bodyFile(const Exchange& ex) { return ex.response.stream ? ex.response.stream->descriptor() : -1; }

// The socket is full: lets go of the file bytes held for the rest of the
// answer, so that the rest goes from the file. Bytes from memory (a body
// of bytes, a short file body) stay.
void letGoOfFileBytes(Exchange& ex) {
  if (ex.fromFile || ex.shortCopied >= 0 || bodyFile(ex) < 0) return;
  if (ex.streamLength == 0) {
    // A small body read whole: the rest of it from the file, after the head.
    if (!ex.fileBytes || ex.body.data() != ex.fileBytes.get()) return;
    const size_t bodySent = ex.sent > ex.out.size() ? ex.sent - ex.out.size() : 0;
    ex.streamLength = static_cast<int64_t>(ex.body.size());
    ex.streamSent = static_cast<int64_t>(bodySent);
    ex.sent -= bodySent;
    ex.body = {};
    ex.fileBytes.reset();
  } else {
    ex.streamSent += static_cast<int64_t>(ex.pieceSent);
    ex.piece.reset();
    ex.pieceSize = ex.pieceSent = 0;
  }
  ex.fromFile = true;
}

}  // namespace

void Exchange::clear() {
  request.clear();
  response.reset();
  reader.reset();
  out.clear();
  body = {};
  streamLength = 0;
  sent = 0;
  streamSent = 0;
  shortCopied = -1;
  shortLength = 0;
  piece.reset();
  pieceSize = 0;
  pieceSent = 0;
  fromFile = false;
}

namespace {

std::vector<std::unique_ptr<Exchange>>& keptExchanges() {
  thread_local std::vector<std::unique_ptr<Exchange>> kept;
  return kept;
}

}  // namespace

std::unique_ptr<Exchange> ExchangePool::take() {
  auto& kept = keptExchanges();
  if (kept.empty()) return std::make_unique<Exchange>();
  std::unique_ptr<Exchange> e = std::move(kept.back());
  kept.pop_back();
  return e;
}

void ExchangePool::give(std::unique_ptr<Exchange> e) {
  auto& kept = keptExchanges();
  if (kept.size() >= base::kExchangesKept) return;
  e->clear();
  kept.push_back(std::move(e));
}

void prepareAnswer(Exchange& ex, bool stopping) {
  Response& resp = ex.response;
  if (stopping || ex.request.closeFlag) resp.closeFlag = true;
  if (ex.request.method == "HEAD") resp.skipBody = true;
  if (!resp.closeFlag && !ex.request.isHttp11()) resp.setHeader("Connection", "keep-alive");

  appendHead(ex.out, resp, currentDate());
  if (!sendsBody(resp)) return;
  if (!resp.streamed) {
    ex.body = resp.bodyView();
    return;
  }
  const int64_t length = resp.streamLength;
  if (!ex.fileBytes && length <= kSmallBody) ex.fileBytes = base::allocateBuffer(kSmallBody);
  if (length > kSmallBody || !ex.fileBytes) {
    ex.streamLength = length;
    return;
  }
  // A small body leaves with its head in one write.
  int64_t copied = 0;
  while (copied < length) {
    const long n = resp.stream->read(ex.fileBytes.get() + copied, static_cast<size_t>(length - copied), copied);
    if (n <= 0) break;
    copied += n;
  }
  ex.body = std::string_view(ex.fileBytes.get(), static_cast<size_t>(copied));
  if (copied < length) {
    ex.shortCopied = copied;
    ex.shortLength = length;
  }
}

Sent sendAtOnce(Connection& c, Exchange& ex, asio::error_code& error) {
  const int socket = c.socket.native_handle();
  auto failed = [&error](int e) {
    error = asio::error_code(e, asio::system_category());
    return Sent::kFailed;
  };

  // The head and the bytes that follow it from memory, in one call where the
  // socket takes them. When a file follows, the head is held back (MSG_MORE)
  // until the file's bytes join it, rather than going out on its own.
  const size_t inMemory = ex.out.size() + ex.body.size();
  while (ex.sent < inMemory) {
    iovec iov[2];
    int count = 0;
    if (ex.sent < ex.out.size()) iov[count++] = {ex.out.data() + ex.sent, ex.out.size() - ex.sent};
    const size_t bodyFrom = ex.sent > ex.out.size() ? ex.sent - ex.out.size() : 0;
    if (bodyFrom < ex.body.size())
      iov[count++] = {const_cast<char*>(ex.body.data()) + bodyFrom, ex.body.size() - bodyFrom};
    const ssize_t n = sendNow(socket, iov, count, ex.streamLength > 0 ? MSG_MORE : 0);
    if (n < 0) return failed(errno);
    if (n == 0) {
      letGoOfFileBytes(ex);
      return Sent::kBlocked;
    }
    ex.sent += static_cast<size_t>(n);
  }

  // A larger file body goes through memory a piece at a time while the
  // socket takes it: large pieces cost less per byte than sendfile, which
  // moves the file a few pages at a time (bench/results.md). After each
  // piece the thread serves its other connections first, as their clients
  // then wait less. Without memory for a piece, or once the socket is full,
  // the rest goes from the file.
  const std::shared_ptr<const BodyStream>& stream = ex.response.stream;
  while (ex.streamSent < ex.streamLength && ex.shortCopied < 0 && ex.fromFile) {
    const size_t left = static_cast<size_t>(ex.streamLength - ex.streamSent);
    const ssize_t n = sendFileNow(socket, bodyFile(ex), ex.streamSent, std::min(kCopyPiece, left));
    if (n < 0) return wouldBlock(errno) ? Sent::kBlocked : failed(errno);
    if (n == 0) {
      ex.shortCopied = ex.streamSent;  // the file ends before the length
      break;
    }
    ex.streamSent += n;
    if (static_cast<size_t>(n) == kCopyPiece && ex.streamSent < ex.streamLength) return Sent::kYield;
  }
  while (ex.streamSent < ex.streamLength && ex.shortCopied < 0 && !ex.fromFile) {
    if (ex.pieceSent == ex.pieceSize) {
      const size_t left = static_cast<size_t>(ex.streamLength - ex.streamSent);
      if (!ex.piece) {
        ex.piece = base::allocateBuffer(std::min(kCopyPiece, left));
        if (!ex.piece) {
          if (bodyFile(ex) < 0) return failed(ENOMEM);
          ex.fromFile = true;
          return sendAtOnce(c, ex, error);
        }
      }
      // The first piece is short: a client that has stopped reading takes
      // only what its socket holds, and the rest would be read for nothing.
      const size_t room =
          ex.streamSent == 0 ? std::min(kFirstPiece, ex.piece.get_deleter().capacity) : ex.piece.get_deleter().capacity;
      const long n = stream->read(ex.piece.get(), std::min(room, left), ex.streamSent);
      if (n <= 0) {
        ex.shortCopied = ex.streamSent;  // the file ends before the length, or fails
        break;
      }
      ex.pieceSize = static_cast<size_t>(n);
      ex.pieceSent = 0;
    }
    iovec iov{ex.piece.get() + ex.pieceSent, ex.pieceSize - ex.pieceSent};
    const ssize_t n = sendNow(socket, &iov, 1, 0);
    if (n < 0) return failed(errno);
    if (n == 0) {
      letGoOfFileBytes(ex);
      return Sent::kBlocked;
    }
    ex.pieceSent += static_cast<size_t>(n);
    if (ex.pieceSent == ex.pieceSize) {
      ex.streamSent += static_cast<int64_t>(ex.pieceSize);
      if (ex.streamSent < ex.streamLength) return Sent::kYield;
    }
  }

  if (ex.shortCopied >= 0) {
    const int64_t length = ex.streamLength > 0 ? ex.streamLength : ex.shortLength;
    reportFailure(c, {}, fmt::format("copied {} bytes from body stream instead of {} bytes", ex.shortCopied, length));
    error = asio::error::eof;  // the connection ends after a short body
    return Sent::kFailed;
  }
  return Sent::kAll;
}

size_t writeAtOnce(Connection& c, std::string_view bytes, asio::error_code& error) {
  iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
  const ssize_t n = sendNow(c.socket.native_handle(), &iov, 1, 0);
  if (n < 0) {
    error = asio::error_code(errno, asio::system_category());
    return 0;
  }
  return static_cast<size_t>(n);
}

}  // namespace http
