// The serve loop of one connection: read a request, route it and run its
// handlers, write the answer, and again while the client keeps it open.
#include <asio.hpp>
#include <cstring>

#include "base/server_token.h"
#include "http/date.h"
#include "http/request_reader.h"
#include "http/server_impl.h"
#include "serverlog/log.h"
#include "serverlog/recovery.h"

namespace http {

using asio::redirect_error;
using asio::use_awaitable;
using asio::ip::tcp;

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

// Where a wait for bytes reads into: between requests a few bytes on the
// stack, so that an idle connection holds no input buffer; within a request
// the input buffer itself, as much as it has room for.
enum class Room { kFewBytes, kBuffer };

// Reads until `want` bytes are buffered or the deadline passes.
asio::awaitable<ReadResult> fillInput(Connection& conn, size_t want, Clock::time_point deadline, Room room) {
  while (conn.in.size() < want) {
    // Once the client has closed its side, nothing more can come; a second
    // read would wait for a readiness event that never comes again.
    if (conn.inputEnded) co_return ReadResult::kClosed;
    asio::error_code rec;
    conn.deadline = deadline;
    if (room == Room::kFewBytes && conn.in.empty()) {
      // (A read, unlike a readiness wait, leaves the socket's event
      // registration as it is.)
      char first[64];
      size_t n = co_await conn.socket.async_read_some(asio::buffer(first), redirect_error(use_awaitable, rec));
      if (n > 0) {
        conn.in.reserve(std::max(want, n));
        std::memcpy(conn.in.writePtr(), first, n);
        conn.in.commit(n);
      }
    } else {
      conn.in.reserve(want - conn.in.size());
      size_t n = co_await conn.socket.async_read_some(asio::buffer(conn.in.writePtr(), conn.in.writable()),
                                                      redirect_error(use_awaitable, rec));
      conn.in.commit(n);
    }
    conn.deadline = Clock::time_point::max();
    if (conn.timedOut) {
      conn.timedOut = false;
      co_return ReadResult::kTimeout;
    }
    if (rec == asio::error::eof) {
      conn.inputEnded = true;
      co_return ReadResult::kClosed;
    }
    if (rec) co_return ReadResult::kReset;
  }
  co_return ReadResult::kOk;
}

// Serves the requests of one connection while their bytes are buffered.
// It exists only while requests are being served: a connection that waits
// for its next request holds none of this.
class ServeLoop {
 public:
  ServeLoop(Server::Impl& server, Connection& conn) : server_(server), conn_(conn) {}

  // True when the connection stays open and fewer than 4 bytes of a next
  // request are buffered; false when it is to be closed.
  asio::awaitable<bool> run() {
    try {
      for (;;) {
        if (!co_await readRequest()) co_return false;
        co_await runHandlers();
        if (!co_await writeAnswer()) co_return false;
        if (conn_.in.size() < 4) co_return true;
        request_.clear();
        response_.reset();
        reader_.reset();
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
    Clock::time_point bodyDeadline{};
    for (;;) {
      RequestReader::Step step = reader_.read(conn_.in.view());
      conn_.in.consume(step.consumed);
      if (step.state == RequestReader::State::kHeadComplete) {
        if (request_.header("Expect") == "100-continue" && co_await writeAll(kContinue, {})) co_return false;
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
        const bool started = reader_.started(conn_.in.view());
        const ReadResult r = co_await fillInput(conn_, conn_.in.size() + 1, deadline, Room::kBuffer);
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
          if (started) logPeerGone("read: connection reset by peer");
          co_return false;
        }
        step = reader_.end(conn_.in.view());
        conn_.in.consume(step.consumed);
      }
      switch (step.state) {
        case RequestReader::State::kComplete:
          co_return true;
        case RequestReader::State::kFailed:
          co_await answerUnreadable(reader_.failure());
          co_return false;
        default:
          co_return false;  // closed before the request began
      }
    }
  }

  // Routes the request and runs its handler chain, on this thread or on the
  // file threads as the route says.
  asio::awaitable<void> runHandlers() {
    response_.serverToken = base::kServerToken;
    RequestContext rc(request_, response_);
    RunOn runOn = server_.route(rc);
    if (runOn == RunOn::kFileThreads) rc.restartOnFileThread();
    if (runOn == RunOn::kIoThreadFirst) {
      rc.next(ctx_);
      if (rc.deferred()) {
        rc.restartOnFileThread();
        runOn = RunOn::kFileThreads;
      }
    }
    if (runOn == RunOn::kFileThreads) {
      co_await asio::co_spawn(
          *server_.fileThreads,
          [&]() -> asio::awaitable<void> {
            rc.next(ctx_);
            co_return;
          },
          use_awaitable);
    } else if (runOn == RunOn::kIoThread) {
      rc.next(ctx_);
    }
  }

  // Frames the response and writes it. True when the connection stays open.
  asio::awaitable<bool> writeAnswer() {
    Response& resp = response_;
    const bool closeAfter =
        server_.runState.load(std::memory_order_relaxed) != RunState::kRunning || request_.closeFlag || resp.closeFlag;
    if (request_.method == "HEAD") resp.skipBody = true;
    if (closeAfter)
      resp.closeFlag = true;
    else if (!request_.isHttp11())
      resp.setHeader("Connection", "keep-alive");

    out_.clear();
    appendHead(out_, resp, currentDate());
    asio::error_code wec;
    if (resp.streamed && sendsBody(resp)) {
      wec = co_await server_.writeStream(conn_, out_, resp);
    } else {
      wec = co_await writeAll(out_, sendsBody(resp) ? resp.bodyView() : std::string_view());
    }
    if (wec) {
      if (!isPeerGone(wec)) logFailure(fmt::format("error when flushing response: {}", base::errorText(wec)));
      co_return false;
    }
    co_return !closeAfter;
  }

  // The answer to a request that cannot be read, after its log line; the
  // connection closes after it, and a failure to write it is ignored.
  asio::awaitable<void> answerUnreadable(const RequestReader::Failure& failure) {
    logFailure(failure.logText);
    if (failure.status == 0) co_return;
    Response r;
    r.status = failure.status;
    r.contentType = "text/plain; charset=utf-8";
    r.body = unreadableText(failure.status);
    r.serverToken = base::kServerToken;
    r.closeFlag = true;
    out_.clear();
    appendHead(out_, r, currentDate());
    co_await writeAll(out_, r.body);
  }

  asio::awaitable<asio::error_code> writeAll(std::string_view head, std::string_view body) {
    asio::error_code ec;
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body)};
    co_await asio::async_write(conn_.socket, buffers, redirect_error(use_awaitable, ec));
    co_return ec;
  }

  void logFailure(std::string_view text) { SYSLOG_F(Error, "Error={}, remoteAddr={}", text, conn_.remoteAddress()); }
  void logPeerGone(std::string_view text) {
    SYSLOG_F(Debug, "{} error={}, remoteAddr={}", kTransportName, text, conn_.remoteAddress());
  }

  Server::Impl& server_;
  Connection& conn_;
  Request request_;
  Response response_;
  RequestReader reader_{request_};
  CallContext ctx_;
  std::string out_;  // the head of the answer being written
};

asio::awaitable<bool> serveBuffered(Server::Impl& server, Connection& conn) {
  ServeLoop loop(server, conn);
  co_return co_await loop.run();
}

}  // namespace

asio::awaitable<void> Server::Impl::serve(tcp::socket socket, Worker& worker) {
  Connection conn(std::move(socket), worker);
  worker.connections.add(&conn);
  struct Unregister {
    Connection& c;
    ~Unregister() { c.worker.connections.remove(&c); }
  } unregister{conn};

  asio::error_code ec;
  // An accepted connection holds no timer until its first byte arrives.
  co_await conn.socket.async_wait(tcp::socket::wait_read, redirect_error(use_awaitable, ec));
  if (ec || worker.closing) co_return;
  conn.awaitingFirstByte = false;
  // File bodies are handed to the socket by the kernel (sendfile), which
  // must not block the I/O thread.
  conn.socket.native_non_blocking(true, ec);

  for (bool first = true;; first = false) {
    // Between requests: the first 4 bytes of the next one, or silence.
    if (!first && co_await fillInput(conn, 4, Clock::now() + settings.idleWait, Room::kFewBytes) != ReadResult::kOk)
      co_return;
    if (!co_await serveBuffered(*this, conn)) co_return;
  }
}

}  // namespace http
