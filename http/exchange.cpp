#include "http/exchange.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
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

// The socket is full: a small body read whole lets go of its bytes, and
// the rest of it goes from the file after the head. Bytes from memory (a
// body of bytes, a short file body) stay.
void letGoOfFileBytes(Exchange& ex) {
  if (ex.fromFile || ex.shortCopied >= 0 || bodyFile(ex) < 0 || ex.streamLength != 0) return;
  if (!ex.fileBytes || ex.body.data() != ex.fileBytes.get()) return;
  const size_t bodySent = ex.sent > ex.out.size() ? ex.sent - ex.out.size() : 0;
  ex.streamLength = static_cast<int64_t>(ex.body.size());
  ex.streamSent = static_cast<int64_t>(bodySent);
  ex.sent -= bodySent;
  ex.body = {};
  ex.fileBytes.reset();
  ex.fromFile = true;
}

// How many bytes the socket can take now, as far as it tells: its send
// buffer less what waits in it, at least a few pages and at most a whole
// step. A client that has stopped reading so costs no more reading than its
// socket holds.
size_t roomInSocket(int socket) {
  constexpr size_t kLeast = 16 * 1024;
  int buffer = 0, queued = 0;
  socklen_t length = sizeof buffer;
  if (::getsockopt(socket, SOL_SOCKET, SO_SNDBUF, &buffer, &length) != 0 || ::ioctl(socket, SIOCOUTQ, &queued) != 0)
    return kCopyPiece;
  const size_t room = buffer > queued ? static_cast<size_t>(buffer - queued) : 0;
  return std::clamp(room, kLeast, kCopyPiece);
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

  // A larger file body goes out a step at a time, each step as much of the
  // file as the socket has room for now, read into a buffer lent for that
  // step alone: large copies cost less per byte than sendfile, which moves
  // the file a few pages at a time (bench/results.md), and between steps the
  // answer holds nothing but its position, however slowly its client reads.
  // What the socket does not take is read again at the next step. After
  // each kCopyPiece the thread serves its other connections first, as their
  // clients then wait less. Without memory for a step, the rest goes from
  // the file.
  const std::shared_ptr<const BodyStream>& stream = ex.response.stream;
  while (ex.streamSent < ex.streamLength && ex.shortCopied < 0) {
    const size_t left = static_cast<size_t>(ex.streamLength - ex.streamSent);
    if (ex.fromFile) {
      const ssize_t n = sendFileNow(socket, bodyFile(ex), ex.streamSent, std::min(kCopyPiece, left));
      if (n < 0) return wouldBlock(errno) ? Sent::kBlocked : failed(errno);
      if (n == 0) {
        ex.shortCopied = ex.streamSent;  // the file ends before the length
        break;
      }
      ex.streamSent += n;
      if (static_cast<size_t>(n) == kCopyPiece && ex.streamSent < ex.streamLength) return Sent::kYield;
      continue;
    }
    const base::Buffer step = base::allocateBuffer(kCopyPiece);
    if (!step) {
      if (bodyFile(ex) < 0) return failed(ENOMEM);
      ex.fromFile = true;
      continue;
    }
    const size_t want = std::min(left, roomInSocket(socket));
    const long n = stream->read(step.get(), want, ex.streamSent);
    if (n <= 0) {
      ex.shortCopied = ex.streamSent;  // the file ends before the length, or fails
      break;
    }
    iovec iov{step.get(), static_cast<size_t>(n)};
    const ssize_t sent = sendNow(socket, &iov, 1, 0);
    if (sent < 0) return failed(errno);
    const int64_t before = ex.streamSent;
    ex.streamSent += sent;
    if (sent < n) return Sent::kBlocked;
    // A turn for the others at least once per kCopyPiece sent, however the
    // steps fall: a client that takes bytes as fast as they come could
    // otherwise keep the thread for the whole body.
    const auto turns = [](int64_t at) { return at / static_cast<int64_t>(kCopyPiece); };
    if (turns(ex.streamSent) != turns(before) && ex.streamSent < ex.streamLength) return Sent::kYield;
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
