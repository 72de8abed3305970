// A connection from its first byte to its end.
//
// The serve loop's steps are written once, in advance(): read the request
// (with the interim answer to "Expect: 100-continue"), route it and run its
// handlers, frame and send the answer, and again while requests are
// buffered. advance() goes as far as it can without waiting and says what it
// waits for. It runs first straight from the read callback on the I/O
// thread, with no task: a request whole in the buffer, whose handlers run on
// this thread and whose answer goes out at once, costs no task. Only when
// the steps must wait (more bytes, a full socket, the file threads) does a
// task, serve(), take the cycle over where it stands, wait, and call the
// steps again. A connection that waits for input holds no task: one small
// read is pending on it.
#include <unistd.h>

#include <asio.hpp>
#include <cstring>

#include "base/server_token.h"
#include "http/date.h"
#include "http/exchange.h"
#include "http/failure_report.h"
#include "http/server_impl.h"
#include "serverlog/log.h"
#include "serverlog/recovery.h"

namespace http {

using asio::redirect_error;
using asio::use_awaitable;

namespace {

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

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

std::string flushFailure(const asio::error_code& ec) {
  return fmt::format("error when flushing response: {}", base::errorText(ec));
}

// Reads until `want` bytes are buffered or the deadline passes. A read
// rather than a readiness wait: the event loop tries it at once when the
// socket may hold bytes, and it leaves the socket's event registration as
// it is. `ec` is timed_out when the deadline passed, eof when the client
// closed its side, no_memory when the buffer could not grow.
asio::awaitable<void> fillInput(Connection& conn, size_t want, Clock::time_point deadline, asio::error_code& ec) {
  while (conn.in.size() < want) {
    if (!conn.in.reserve(want - conn.in.size())) {
      ec = asio::error::no_memory;
      co_return;
    }
    conn.deadline = deadline;
    const size_t n = co_await conn.socket.async_read_some(asio::buffer(conn.in.writePtr(), conn.in.writable()),
                                                          redirect_error(use_awaitable, ec));
    conn.in.commit(n);
    conn.deadline = Clock::time_point::max();
    if (conn.timedOut) {
      conn.timedOut = false;
      ec = asio::error::timed_out;
    }
    if (ec == asio::error::eof) conn.inputEnded = true;
    if (ec) co_return;
  }
}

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
                                   // The idle wait ran out (the sweep cancelled it), the stop cancelled
                                   // the read of a silent connection or closed it, the client closed or
                                   // the socket failed: the connection ends without a word.
                                   if (ec || n == 0 || c.timedOut || c.worker.closing) return;
                                   c.awaitingFirstByte = false;
                                   if (!c.in.reserve(n)) return;  // not even the standard buffer
                                   std::memcpy(c.in.writePtr(), c.firstBytes, n);
                                   c.in.commit(n);
                                   onInput(std::move(conn));
                                 });
}

void Server::Impl::onInput(std::unique_ptr<Connection> conn) {
  Connection& c = *conn;
  Cycle cycle;
  // A request after the first has its first 4 bytes within the idle wait.
  if (c.idleUntil != Clock::time_point::max() && c.in.size() < 4) {
    startTask(std::move(conn), std::move(cycle), Next::kFirstBytes);
    return;
  }
  cycle.ex = ExchangePool::take();
  const Next next = advance(c, cycle);
  switch (next) {
    case Next::kNextRequest:
    case Next::kCloseAfterAnswer:
    case Next::kEnd:
      finish(std::move(conn), cycle, next);
      return;
    default:
      startTask(std::move(conn), std::move(cycle), next);
      return;
  }
}

Next Server::Impl::advance(Connection& c, Cycle& cycle) {
  using Stage = Cycle::Stage;
  using State = RequestReader::State;
  Exchange& ex = *cycle.ex;
  try {
    for (;;) {
      switch (cycle.stage) {
        case Stage::kRead: {
          const RequestReader::Step step = ex.reader.take(c.in, c.inputEnded);
          switch (step.state) {
            case State::kNeedBytes: {
              // Each wait for more bytes has its own limit, but a body of
              // declared length has one limit for the whole of it.
              cycle.readUntil = Clock::now() + settings.readWait;
              if (step.wait == RequestReader::Wait::kWholeBody) {
                if (cycle.bodyDeadline == Clock::time_point{}) cycle.bodyDeadline = cycle.readUntil;
                cycle.readUntil = cycle.bodyDeadline;
              }
              return Next::kRequestBytes;
            }
            case State::kHeadComplete:
              cycle.stage = Stage::kInterim;
              cycle.interimSent = 0;
              break;
            case State::kComplete:
              cycle.stage = Stage::kRoute;
              break;
            case State::kFailed:
              if (!refuse(c, cycle, ex.reader.failure())) return Next::kEnd;
              break;
            case State::kEnded:
              return Next::kEnd;  // closed before the request began: silently
          }
          break;
        }
        case Stage::kInterim: {
          asio::error_code ec;
          cycle.interimSent += writeAtOnce(c, kContinue.substr(cycle.interimSent), ec);
          if (ec) {
            reportFailure(c, ec, flushFailure(ec));
            return Next::kEnd;
          }
          if (cycle.interimSent < kContinue.size()) return Next::kWritable;
          cycle.stage = Stage::kRead;
          break;
        }
        case Stage::kRoute: {
          ex.response.serverToken = base::kServerToken;
          RequestContext& rc = cycle.context.emplace(ex.request, ex.response);
          if (route(rc) != RunOn::kFileThreads) {
            rc.next(ex.ctx);
            if (!rc.deferred()) {
              cycle.stage = Stage::kAnswer;
              break;
            }
          }
          // The whole chain, or the rest of the handler that deferred, runs
          // on a file thread.
          cycle.stage = Stage::kOnFileThread;
          return Next::kFileThreads;
        }
        case Stage::kOnFileThread: {
          RequestContext& rc = *cycle.context;
          if (rc.deferred())
            recover(rc, [&] { rc.resume(ex.ctx); });
          else
            rc.next(ex.ctx);
          cycle.stage = Stage::kAnswer;
          return Next::kIoThread;
        }
        case Stage::kAnswer:
          cycle.context.reset();
          prepareAnswer(ex, runState.load(std::memory_order_relaxed) != RunState::kRunning);
          cycle.stage = Stage::kSend;
          break;
        case Stage::kSend: {
          asio::error_code ec;
          switch (sendAtOnce(c, ex, ec)) {
            case Sent::kBlocked:
              return Next::kWritable;
            case Sent::kYield:
              return Next::kTurn;
            case Sent::kFailed:
              // A short body was reported where it was found (eof); the
              // error answer's own failure is ignored.
              if (!cycle.refused && ec != asio::error::eof) reportFailure(c, ec, flushFailure(ec));
              return Next::kEnd;
            case Sent::kAll:
              break;
          }
          // A client that has closed its side can send no further request.
          if (ex.response.closeFlag || c.inputEnded) return Next::kCloseAfterAnswer;
          if (c.in.size() < 4) return Next::kNextRequest;
          ex.clear();
          cycle.stage = Stage::kRead;
          cycle.bodyDeadline = {};
          break;
        }
      }
    }
  } catch (...) {
    // Nothing outside a handler chain should throw; if it does, only this
    // connection ends.
    GENLOG_F(Error, "connection task pool: failure while serving a connection: err={}\nstack={}",
             serverlog::describe(std::current_exception()), serverlog::stackText());
  }
  return Next::kEnd;
}

Next Server::Impl::arrived(Connection& c, Cycle& cycle, const asio::error_code& ec) {
  if (!ec || ec == asio::error::eof) return advance(c, cycle);  // at the client's close, take() ends the request
  if (ec == asio::error::timed_out) {
    const RequestReader::Failure timeout{400, {}, fmt::format("connection read timeout {}", c.remoteAddress())};
    return refuse(c, cycle, timeout) ? advance(c, cycle) : Next::kEnd;
  }
  if (ec == asio::error::no_memory) {
    cycle.ex->reader.refuseForMemory();
    return refuse(c, cycle, cycle.ex->reader.failure()) ? advance(c, cycle) : Next::kEnd;
  }
  if (cycle.ex->reader.started(c.in.view()) && !c.worker.closing)
    reportFailure(c, ec, fmt::format("read: {}", base::errorText(ec)));
  return Next::kEnd;
}

// The answer to a request that cannot be read, after its log line: sent
// whole (also to HEAD), the connection closes after it, and a failure to
// send it is ignored.
bool Server::Impl::refuse(Connection& c, Cycle& cycle, const RequestReader::Failure& failure) {
  reportFailure(c, {}, failure.logText);
  if (failure.status == 0) return false;
  Exchange& ex = *cycle.ex;
  Response& r = ex.response;
  r.reset();
  r.status = failure.status;
  r.contentType = "text/plain; charset=utf-8";
  r.body = unreadableText(failure.status);
  r.serverToken = base::kServerToken;
  r.closeFlag = true;
  // Nothing of an answer has been framed yet: the request was not read.
  appendHead(ex.out, r, currentDate());
  ex.body = r.body;
  cycle.refused = true;
  cycle.stage = Cycle::Stage::kSend;
  return true;
}

void Server::Impl::startTask(std::unique_ptr<Connection> conn, Cycle cycle, Next next) {
  Worker& worker = conn->worker;
  asio::co_spawn(worker.ctx, serve(std::move(conn), std::move(cycle), next), asio::detached);
}

asio::awaitable<void> Server::Impl::serve(std::unique_ptr<Connection> conn, Cycle cycle, Next next) {
  Connection& c = *conn;
  for (;;) {
    asio::error_code ec;
    switch (next) {
      case Next::kFirstBytes:
        co_await fillInput(c, 4, c.idleUntil, ec);
        if (ec) co_return;  // the idle wait ran out or the client went: silently
        cycle.ex = ExchangePool::take();
        next = advance(c, cycle);
        break;
      case Next::kRequestBytes:
        co_await fillInput(c, c.in.size() + 1, cycle.readUntil, ec);
        next = arrived(c, cycle, ec);
        break;
      case Next::kWritable:
        co_await c.socket.async_wait(Socket::wait_write, redirect_error(use_awaitable, ec));
        if (ec) {
          if (!cycle.refused && !c.worker.closing) reportFailure(c, ec, flushFailure(ec));
          next = Next::kEnd;
        } else {
          next = advance(c, cycle);
        }
        break;
      case Next::kTurn:
        co_await asio::post(c.socket.get_executor(), use_awaitable);
        next = c.worker.closing ? Next::kEnd : advance(c, cycle);  // the stop closed the connection meanwhile
        break;
      case Next::kFileThreads:
        next = co_await asio::co_spawn(
            *fileThreads, [&]() -> asio::awaitable<Next> { co_return advance(c, cycle); }, use_awaitable);
        if (next == Next::kIoThread) next = advance(c, cycle);
        break;
      case Next::kIoThread:
      case Next::kNextRequest:
      case Next::kCloseAfterAnswer:
      case Next::kEnd:
        finish(std::move(conn), cycle, next);
        co_return;
    }
  }
}

void Server::Impl::finish(std::unique_ptr<Connection> conn, Cycle& cycle, Next done) {
  if (cycle.ex) ExchangePool::give(std::move(cycle.ex));
  if (done == Next::kNextRequest)
    awaitNextRequest(std::move(conn));
  else if (done == Next::kCloseAfterAnswer)
    lingeringClose(std::move(conn));
  // Otherwise the connection closes with its owner.
}

void Server::Impl::awaitNextRequest(std::unique_ptr<Connection> conn) {
  Connection& c = *conn;
  if (c.worker.closing) return;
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

}  // namespace http
