// A connection from its first byte to its end.
//
// A connection that waits for input holds no task: one small read is
// pending on it. When bytes come, the requests they hold are served at once
// on the I/O thread while that is possible: the request is whole in the
// buffer, its handlers run on this thread, its answer goes out without
// waiting. Anything else (a request still arriving, a body, a handler on the
// file threads, a full socket) is left to a task, the serve loop, which
// reads a request, routes it and runs its handlers, writes the answer, and
// again while requests are buffered.
#include <unistd.h>

#include <asio.hpp>
#include <cstring>

#include "base/server_token.h"
#include "http/date.h"
#include "http/exchange.h"
#include "http/request_reader.h"
#include "http/server_impl.h"
#include "serverlog/log.h"
#include "serverlog/recovery.h"

namespace http {

using asio::redirect_error;
using asio::use_awaitable;

namespace {

enum class ReadResult { kOk, kClosed, kTimeout, kReset };

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

bool isPeerGone(const asio::error_code& ec) {
  return ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::connection_aborted || ec == asio::error::eof;
}

// The body of the answer to a request that cannot be read.
std::string_view unreadableText(int status) {
  switch (status) {
    case 413:
      return "Request Entity Too Large";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Error when parsing request";
  }
}

void logFailure(const Connection& c, std::string_view text) {
  SYSLOG_F(Error, "Error={}, remoteAddr={}", text, c.remoteAddress());
}

void logFailedAnswer(const Connection& c, const asio::error_code& ec) {
  if (!isPeerGone(ec)) logFailure(c, fmt::format("error when flushing response: {}", base::errorText(ec)));
}

// Reads until `want` bytes are buffered or the deadline passes. A read
// rather than a readiness wait: the event loop tries it at once when the
// socket may hold bytes, and it leaves the socket's event registration as
// it is.
asio::awaitable<ReadResult> fillInput(Connection& conn, size_t want, Clock::time_point deadline) {
  while (conn.in.size() < want) {
    // Once the client has closed its side, nothing more can come; a second
    // read would wait for a readiness event that never comes again.
    if (conn.inputEnded) co_return ReadResult::kClosed;
    asio::error_code ec;
    conn.in.reserve(want - conn.in.size());
    conn.deadline = deadline;
    const size_t n = co_await conn.socket.async_read_some(asio::buffer(conn.in.writePtr(), conn.in.writable()),
                                                          redirect_error(use_awaitable, ec));
    conn.in.commit(n);
    conn.deadline = Clock::time_point::max();
    if (conn.timedOut) {
      conn.timedOut = false;
      co_return ReadResult::kTimeout;
    }
    if (ec == asio::error::eof) {
      conn.inputEnded = true;
      co_return ReadResult::kClosed;
    }
    if (ec) co_return ReadResult::kReset;
  }
  co_return ReadResult::kOk;
}

// Sends the prepared answer, waiting while the socket is full. False when
// the connection failed (logged unless `quiet` or the client went away).
asio::awaitable<bool> sendAnswer(Connection& c, Exchange& ex, bool quiet = false) {
  for (;;) {
    asio::error_code ec;
    const Sent sent = sendAtOnce(c, ex, ec);
    if (sent == Sent::kAll) co_return true;
    if (sent == Sent::kYield) {
      co_await asio::post(c.socket.get_executor(), use_awaitable);
      if (c.worker.closing) co_return false;  // the stop closed the connection meanwhile
      continue;
    }
    if (sent == Sent::kBlocked) co_await c.socket.async_wait(Socket::wait_write, redirect_error(use_awaitable, ec));
    if (ec) {
      if (!quiet) logFailedAnswer(c, ec);
      co_return false;
    }
  }
}

// The serve loop of one connection, for the requests that cannot be served
// at once. It may take over an exchange whose answer is partly sent.
class ServeLoop {
 public:
  enum class From { kRequest, kSending };

  ServeLoop(Server::Impl& server, Connection& conn, Exchange& ex) : server_(server), conn_(conn), ex_(ex) {}

  // True when the connection stays open and fewer than 4 bytes of a next
  // request are buffered; false when it is to be closed.
  asio::awaitable<bool> run(From from) {
    try {
      for (;;) {
        if (from == From::kRequest) {
          if (!co_await readRequest()) co_return false;
          co_await runHandlers();
          prepareAnswer(ex_, server_.runState.load(std::memory_order_relaxed) != RunState::kRunning);
        }
        from = From::kRequest;
        if (!co_await sendAnswer(conn_, ex_) || ex_.response.closeFlag) co_return false;
        if (conn_.in.size() < 4) co_return true;
        ex_.clear();
      }
    } catch (...) {
      // Nothing outside a handler chain should throw; if it does, only this
      // connection ends.
      GENLOG_F(Error, "connection task pool: failure while serving a connection: err={}\nstack={}",
               serverlog::describe(std::current_exception()), serverlog::stackText());
    }
    co_return false;
  }

 private:
  // Reads the next request into the record: its head, then its body. False
  // when the connection is to end (after an error answer, a log line or
  // neither, as the reader decides).
  asio::awaitable<bool> readRequest() {
    RequestReader& reader = ex_.reader;
    Clock::time_point bodyDeadline{};
    for (;;) {
      RequestReader::Step step = reader.read(conn_.in.view());
      conn_.in.consume(step.consumed);
      if (step.state == RequestReader::State::kHeadComplete) {
        if (ex_.request.header("Expect") == "100-continue" && !co_await writeInterim()) co_return false;
        continue;
      }
      if (step.state == RequestReader::State::kNeedBytes) {
        // Each wait for more bytes has its own limit, but a body of declared
        // length has one limit for the whole of it.
        Clock::time_point deadline = Clock::now() + server_.settings.readWait;
        if (step.wait == RequestReader::Wait::kWholeBody) {
          if (bodyDeadline == Clock::time_point{}) bodyDeadline = deadline;
          deadline = bodyDeadline;
        }
        const bool started = reader.started(conn_.in.view());
        const ReadResult r = co_await fillInput(conn_, conn_.in.size() + 1, deadline);
        if (r == ReadResult::kOk) continue;
        if (r == ReadResult::kTimeout) {
          // Named, not a temporary: g++ 12 destroys a temporary argument of
          // a co_await twice.
          const RequestReader::Failure timeout{
              400, {}, fmt::format("connection read timeout {}", conn_.remoteAddress())};
          co_await answerUnreadable(timeout);
          co_return false;
        }
        if (r == ReadResult::kReset) {
          if (started)
            SYSLOG_F(Debug, "{} error={}, remoteAddr={}", kTransportName, "read: connection reset by peer",
                     conn_.remoteAddress());
          co_return false;
        }
        step = reader.end(conn_.in.view());
        conn_.in.consume(step.consumed);
      }
      switch (step.state) {
        case RequestReader::State::kComplete:
          co_return true;
        case RequestReader::State::kFailed:
          co_await answerUnreadable(reader.failure());
          co_return false;
        default:
          co_return false;  // closed before the request began
      }
    }
  }

  // The interim answer to "Expect: 100-continue", before the body is read.
  asio::awaitable<bool> writeInterim() {
    asio::error_code ec;
    const size_t n = writeAtOnce(conn_, kContinue, ec);
    if (!ec && n < kContinue.size())
      co_await asio::async_write(conn_.socket, asio::buffer(kContinue.substr(n)), redirect_error(use_awaitable, ec));
    co_return !ec;
  }

  // Routes the request and runs its handler chain, on this thread or on the
  // file threads as the route says.
  asio::awaitable<void> runHandlers() {
    ex_.response.serverToken = base::kServerToken;
    RequestContext rc(ex_.request, ex_.response);
    RunOn runOn = server_.route(rc);
    if (runOn == RunOn::kFileThreads) rc.restartOnFileThread();
    if (runOn == RunOn::kIoThreadFirst) {
      rc.next(ex_.ctx);
      if (rc.deferred()) {
        rc.restartOnFileThread();
        runOn = RunOn::kFileThreads;
      }
    }
    if (runOn == RunOn::kFileThreads) {
      co_await asio::co_spawn(
          *server_.fileThreads,
          [&]() -> asio::awaitable<void> {
            rc.next(ex_.ctx);
            co_return;
          },
          use_awaitable);
    } else if (runOn == RunOn::kIoThread) {
      rc.next(ex_.ctx);
    }
  }

  // The answer to a request that cannot be read, after its log line: sent
  // whole (also to HEAD), the connection closes after it, and a failure to
  // send it is ignored.
  asio::awaitable<void> answerUnreadable(const RequestReader::Failure& failure) {
    logFailure(conn_, failure.logText);
    if (failure.status == 0) co_return;
    Response& r = ex_.response;
    r.reset();
    r.status = failure.status;
    r.contentType = "text/plain; charset=utf-8";
    r.body = unreadableText(failure.status);
    r.serverToken = base::kServerToken;
    r.closeFlag = true;
    // Nothing of an answer has been framed yet: the request was not read.
    appendHead(ex_.out, r, currentDate());
    ex_.body = r.body;
    co_await sendAnswer(conn_, ex_, /*quiet=*/true);
  }

  Server::Impl& server_;
  Connection& conn_;
  Exchange& ex_;
};

}  // namespace

Connection::Connection(Socket s, const asio::ip::tcp::endpoint& p, Worker& w)
    : socket(std::move(s)), peer(p), worker(w) {
  worker.connections.add(this);
}

Connection::~Connection() { worker.connections.remove(this); }

void Server::Impl::adopt(const asio::ip::tcp& protocol, int fd, const asio::ip::tcp::endpoint& peer, Worker& worker) {
  Socket socket(worker.ctx);
  asio::error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec || worker.closing) {
    if (ec) ::close(fd);
    return;
  }
  auto conn = std::make_unique<Connection>(std::move(socket), peer, worker);
  // Writes are tried at once and waited for only when the socket takes
  // nothing, so that a slow client never blocks the I/O thread.
  conn->socket.native_non_blocking(true, ec);
  // An accepted connection holds no timer until its first byte arrives.
  awaitInput(std::move(conn));
}

void Server::Impl::awaitInput(std::unique_ptr<Connection> conn) {
  Connection& waiting = *conn;
  // Into a few bytes of the connection's own, so that a waiting connection
  // holds no input buffer.
  waiting.socket.async_read_some(asio::buffer(waiting.firstBytes),
                                 [this, conn = std::move(conn)](const asio::error_code& ec, size_t n) mutable {
                                   Connection& c = *conn;
                                   c.deadline = Clock::time_point::max();
                                   // The idle wait ran out (the sweep cancelled it), the stop closed the
                                   // connection, the client closed or the socket failed: the connection
                                   // ends without a word.
                                   if (ec || n == 0 || c.timedOut || c.worker.closing) return;
                                   c.awaitingFirstByte = false;
                                   c.in.reserve(n);
                                   std::memcpy(c.in.writePtr(), c.firstBytes, n);
                                   c.in.commit(n);
                                   onInput(std::move(conn));
                                 });
}

Server::Impl::AtOnce Server::Impl::serveAtOnce(Connection& c, Exchange& ex) {
  for (;;) {
    // A request whole in the buffer, body included, with no interim answer.
    const std::string_view in = c.in.view();
    const RequestReader::Step head = ex.reader.read(in);
    if (head.state != RequestReader::State::kHeadComplete || ex.request.header("Expect") == "100-continue")
      return AtOnce::kTask;
    const RequestReader::Step body = ex.reader.read(in.substr(head.consumed));
    if (body.state != RequestReader::State::kComplete) return AtOnce::kTask;

    // Handlers that run on this thread, and no word about the target: until
    // here nothing has been done that the serve loop would do again.
    ex.response.serverToken = base::kServerToken;
    RequestContext rc(ex.request, ex.response);
    const RunOn runOn = route(rc, /*logBadTarget=*/false);
    if (rc.uri().schemeMissing || runOn == RunOn::kFileThreads) return AtOnce::kTask;
    rc.next(ex.ctx);
    if (rc.deferred()) return AtOnce::kTask;

    c.in.consume(head.consumed + body.consumed);
    prepareAnswer(ex, runState.load(std::memory_order_relaxed) != RunState::kRunning);
    asio::error_code ec;
    switch (sendAtOnce(c, ex, ec)) {
      case Sent::kBlocked:
      case Sent::kYield:
        return AtOnce::kSending;
      case Sent::kFailed:
        logFailedAnswer(c, ec);
        return AtOnce::kClose;
      case Sent::kAll:
        break;
    }
    if (ex.response.closeFlag) return AtOnce::kClose;
    if (c.in.size() < 4) return AtOnce::kIdle;
    ex.clear();
  }
}

void Server::Impl::onInput(std::unique_ptr<Connection> conn) {
  Connection& c = *conn;
  // A request after the first has its first 4 bytes within the idle wait.
  if (c.idleUntil != Clock::time_point::max() && c.in.size() < 4) {
    startTask(std::move(conn), nullptr, false);
    return;
  }
  std::unique_ptr<Exchange> ex = ExchangePool::take();
  AtOnce done = AtOnce::kClose;
  try {
    done = serveAtOnce(c, *ex);
  } catch (...) {
    GENLOG_F(Error, "connection task pool: failure while serving a connection: err={}\nstack={}",
             serverlog::describe(std::current_exception()), serverlog::stackText());
  }
  switch (done) {
    case AtOnce::kIdle:
      ExchangePool::give(std::move(ex));
      awaitNextRequest(std::move(conn));
      return;
    case AtOnce::kClose:
      ExchangePool::give(std::move(ex));
      return;  // the connection closes with its owner
    case AtOnce::kTask:
      // The serve loop reads the request anew from its first byte.
      ex->clear();
      startTask(std::move(conn), std::move(ex), false);
      return;
    case AtOnce::kSending:
      startTask(std::move(conn), std::move(ex), true);
      return;
  }
}

void Server::Impl::awaitNextRequest(std::unique_ptr<Connection> conn) {
  Connection& c = *conn;
  // A client that has closed its side can send no further request.
  if (c.worker.closing || (c.inputEnded && c.in.empty())) return;
  // The idle wait for the next request's first bytes.
  c.idleUntil = Clock::now() + settings.idleWait;
  if (c.in.empty()) {
    c.deadline = c.idleUntil;
    // The wait starts with a read of what may already be there. Made at once,
    // right after the answer, it would nearly always find nothing and cost a
    // system call per request; made once this thread has served the other
    // connections that are ready, it often finds the client's next request.
    asio::post(c.worker.ctx, [this, conn = std::move(conn)]() mutable {
      if (!conn->worker.closing) awaitInput(std::move(conn));
    });
  } else {
    onInput(std::move(conn));
  }
}

void Server::Impl::startTask(std::unique_ptr<Connection> conn, std::unique_ptr<Exchange> ex, bool sending) {
  Worker& worker = conn->worker;
  asio::co_spawn(worker.ctx, serve(std::move(conn), std::move(ex), sending), asio::detached);
}

asio::awaitable<void> Server::Impl::serve(std::unique_ptr<Connection> conn, std::unique_ptr<Exchange> ex,
                                          bool sending) {
  Connection& c = *conn;
  if (!sending && c.idleUntil != Clock::time_point::max() && co_await fillInput(c, 4, c.idleUntil) != ReadResult::kOk) {
    co_return;  // the idle wait ran out or the client went: silently
  }
  if (!ex) ex = ExchangePool::take();
  ServeLoop loop(*this, c, *ex);
  const bool keepOpen = co_await loop.run(sending ? ServeLoop::From::kSending : ServeLoop::From::kRequest);
  ExchangePool::give(std::move(ex));
  if (keepOpen) awaitNextRequest(std::move(conn));
}

}  // namespace http
