// The serve loop of one connection, the accept loop, and the stop's visits.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio.hpp>
#include <cerrno>
#include <cstring>
#include <future>

#include "http/chunked.h"
#include "http/date.h"
#include "http/multipart.h"
#include "http/server_impl.h"
#include "serverlog/log.h"
#include "serverlog/quote.h"
#include "serverlog/recovery.h"

namespace http {

using asio::redirect_error;
using asio::use_awaitable;
using asio::ip::tcp;

namespace {

enum class ReadResult { ok, closed, timeout, reset };

constexpr std::string_view kParseError = "Error when parsing request";

bool isPeerGone(const asio::error_code& ec) {
  return ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::connection_aborted || ec == asio::error::eof;
}

// The examined bytes for a log line: all of them quoted when they are few,
// else the first and last 20 quoted around "...".
std::string snippet(std::string_view b) {
  if (b.size() <= 40) return serverlog::quote(b);
  return serverlog::quote(b.substr(0, 20)) + "..." + serverlog::quote(b.substr(b.size() - 20));
}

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

// Reads until `want` bytes are buffered or the deadline passes.
asio::awaitable<ReadResult> fillInput(Connection& conn, size_t want, Clock::time_point deadline) {
  while (conn.in.size() < want) {
    asio::error_code rec;
    conn.deadline = deadline;
    if (conn.in.empty()) {
      // Wait with a few bytes of room only: an idle connection holds no
      // input buffer. (A read, unlike a readiness wait, also leaves the
      // socket's event registration as it is.)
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
      co_return ReadResult::timeout;
    }
    if (rec == asio::error::eof) co_return ReadResult::closed;
    if (rec) co_return ReadResult::reset;
  }
  co_return ReadResult::ok;
}

}  // namespace

std::string Connection::remoteAddress() const {
  const tcp::endpoint& ep = peer;
  if (ep.port() == 0) return {};
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

void Worker::startSweep(std::chrono::milliseconds interval) {
  sweep.expires_after(interval);
  sweep.async_wait([this, interval](const asio::error_code& ec) {
    if (ec || closing) return;
    const auto now = Clock::now();
    for (Connection* c : connections) {
      if (c->deadline <= now) {
        c->deadline = Clock::time_point::max();
        c->timedOut = true;
        asio::error_code ignored;
        c->socket.cancel(ignored);
      }
    }
    startSweep(interval);
  });
}

Handler Server::Impl::recoveryHandler() {
  return Handler{"recovery", [](CallContext& ctx, RequestContext& req) {
                   if (!serverlog::runRecovering([&] { req.next(ctx); })) req.abortWithStatus(500);
                 }};
}

void Server::Impl::startThreads() {
  using namespace std::chrono;
  auto shortest = std::min(settings.readWait, settings.idleWait);
  auto interval = std::clamp<milliseconds>(shortest / 20, milliseconds(5), milliseconds(1000));
  for (auto& w : workers) {
    Worker* worker = w.get();
    worker->startSweep(interval);
    worker->thread = std::thread([worker] { worker->ctx.run(); });
  }
  threadsStarted = true;
}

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
    if (ec.value() == EMFILE || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
        ec == asio::error::no_memory) {
      auto wait = kAcceptRetry[std::min(failures, std::size(kAcceptRetry) - 1)];
      ++failures;
      if (wait.count() > 0) {
        pause.expires_after(wait);
        co_await pause.async_wait(redirect_error(use_awaitable, ec));
      }
    }
  }
}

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

  // Between requests only this small frame waits; the request state below
  // exists while requests are being served.
  for (bool first = true;; first = false) {
    if (!first && co_await fillInput(conn, 4, Clock::now() + settings.idleWait) != ReadResult::ok) {
      co_return;  // idle wait over or client gone: silently
    }
    if (!co_await serveRequests(conn)) co_return;
  }
}

// Serves the requests buffered on `conn`, one after another. Returns true
// when the connection stays open and fewer than 4 bytes of a next request
// are buffered, false when it is to be closed.
asio::awaitable<bool> Server::Impl::serveRequests(Connection& conn) {
  auto fill = [&conn](size_t want, Clock::time_point deadline) { return fillInput(conn, want, deadline); };
  std::string out;
  char date[29];
  auto writeAll = [&conn](std::string_view head, std::string_view body) -> asio::awaitable<asio::error_code> {
    asio::error_code wec;
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body)};
    co_await asio::async_write(conn.socket, buffers, redirect_error(use_awaitable, wec));
    co_return wec;
  };
  auto logFailure = [&conn](std::string_view text) {
    SYSLOG_F(Error, "Error={}, remoteAddr={}", text, conn.remoteAddress());
  };
  auto logPeerGone = [&conn](std::string_view text) {
    SYSLOG_F(Debug, "{} error={}, remoteAddr={}", kTransportName, text, conn.remoteAddress());
  };
  // The answer to a request that cannot be read, after its log line; the
  // connection closes after it.
  auto errorAnswer = [&](int status, std::string_view text, std::string_view failure) -> asio::awaitable<void> {
    logFailure(failure);
    Response r;
    r.status = status;
    r.contentType = "text/plain; charset=utf-8";
    r.body = text;
    r.serverToken = serverlog::kServerToken;
    r.closeFlag = true;
    out.clear();
    appendHead(out, r, currentDate(date));
    co_await writeAll(out, r.body);
  };

  Request req;
  Response resp;
  CallContext ctx;
  try {
    for (;;) {
      // The head: each pause between arrivals of its bytes is one wait.
      HeadResult head;
      for (;;) {
        head = parseRequestHead(conn.in.view(), req);
        if (head.status != HeadStatus::Incomplete) break;
        if (conn.in.size() >= kMaxHeadBytes) {
          co_await errorAnswer(431, "Request Header Fields Too Large", "header size exceeds the given limit");
          co_return false;
        }
        const bool nothingYet = conn.in.empty();
        ReadResult r = co_await fill(conn.in.size() + 1, Clock::now() + settings.readWait);
        if (r == ReadResult::ok) continue;
        if (nothingYet && r != ReadResult::timeout) co_return false;  // closed before a request began
        if (r == ReadResult::timeout) {
          const std::string failure = fmt::format("connection read timeout {}", conn.remoteAddress());
          co_await errorAnswer(400, kParseError, failure);
        } else if (r == ReadResult::closed) {
          co_await errorAnswer(400, kParseError, "error when reading request headers: EOF");
        } else {
          logPeerGone("read: connection reset by peer");
        }
        co_return false;
      }
      if (head.status == HeadStatus::Error) {
        std::string_view examined = conn.in.view().substr(0, kMaxHeadBytes);
        const std::string failure = fmt::format("error when reading request headers: {}. Buffer size={}, contents: {}",
                                                head.reason, examined.size(), snippet(examined));
        co_await errorAnswer(400, kParseError, failure);
        co_return false;
      }

      // The body, read whole before routing.
      const bool expectContinue = req.header("Expect") == "100-continue";
      if (expectContinue) {
        asio::error_code wec = co_await writeAll("HTTP/1.1 100 Continue\r\n\r\n", {});
        if (wec) co_return false;
      }
      size_t consumed = head.length;
      bool closeAfterAnswer = false;  // the client has closed its side
      const char* headAt = conn.in.view().data();
      if (req.contentLength > static_cast<int64_t>(kMaxBodyBytes)) {
        co_await errorAnswer(413, "Request Entity Too Large", "body size exceeds the given limit");
        co_return false;
      }
      if (req.contentLength > 0) {
        size_t need = head.length + static_cast<size_t>(req.contentLength);
        ReadResult r = co_await fill(need, Clock::now() + settings.readWait);
        if (r == ReadResult::timeout) {
          const std::string failure = fmt::format("connection read timeout {}", conn.remoteAddress());
          co_await errorAnswer(400, kParseError, failure);
          co_return false;
        }
        if (r == ReadResult::reset) {
          logPeerGone("read: connection reset by peer");
          co_return false;
        }
        if (r != ReadResult::ok) {
          logFailure("unexpected EOF when reading request");
          co_return false;
        }
        consumed = need;
        // A form body must parse; nothing reads its fields afterwards.
        if (std::string boundary = formBoundary(req.contentType);
            !boundary.empty() && req.header("Content-Encoding").empty()) {
          std::string why =
              readMultipartForm(conn.in.view().substr(head.length, static_cast<size_t>(req.contentLength)), boundary);
          if (!why.empty()) {
            const std::string failure = fmt::format("cannot read multipart/form-data body: {}", why);
            co_await errorAnswer(400, kParseError, failure);
            co_return false;
          }
        }
      } else if (req.chunked) {
        for (;;) {
          ChunkedResult cr = decodeChunked(conn.in.view().substr(head.length), kMaxBodyBytes, req.bodyStorage);
          if (cr.status == ChunkedResult::Complete) {
            consumed = head.length + cr.consumed;
            break;
          }
          if (cr.status == ChunkedResult::TooLarge) {
            co_await errorAnswer(413, "Request Entity Too Large", "body size exceeds the given limit");
            co_return false;
          }
          if (cr.status == ChunkedResult::Error) {
            co_await errorAnswer(400, kParseError, cr.reason);
            co_return false;
          }
          ReadResult r = co_await fill(conn.in.size() + 1, Clock::now() + settings.readWait);
          if (r == ReadResult::ok) continue;
          if (r == ReadResult::reset) {
            logPeerGone("read: connection reset by peer");
            co_return false;
          }
          if (r == ReadResult::closed) {
            // A client may close right after the last chunk, before any trailer.
            std::string rest(conn.in.view().substr(head.length));
            rest += "\r\n";
            if (decodeChunked(rest, kMaxBodyBytes, req.bodyStorage).status == ChunkedResult::Complete) {
              closeAfterAnswer = true;
              consumed = conn.in.size();
              break;
            }
          }
          // g++ 12 mishandles a conditional's temporaries across a co_await:
          // the text is a named value.
          std::string failure = "unexpected EOF";
          if (r == ReadResult::timeout) failure = fmt::format("connection read timeout {}", conn.remoteAddress());
          co_await errorAnswer(400, kParseError, failure);
          co_return false;
        }
      }
      // Reading the body may have moved the buffered bytes; the head's views
      // must point at them again.
      if (conn.in.view().data() != headAt) {
        std::string decoded = std::move(req.bodyStorage);  // parsing clears the record
        parseRequestHead(conn.in.view(), req);
        req.bodyStorage = std::move(decoded);
      }
      if (req.contentLength > 0)
        req.body = conn.in.view().substr(head.length, static_cast<size_t>(req.contentLength));
      else if (req.chunked)
        req.body = req.bodyStorage;

      // Route and run the chain.
      resp.serverToken = serverlog::kServerToken;
      RequestContext rc(req, resp);
      RunOn runOn = route(rc);
      if (runOn == RunOn::fileThreads) rc.restartOnFileThread();
      if (runOn == RunOn::ioThreadFirst) {
        rc.next(ctx);
        if (rc.deferred()) {
          rc.restartOnFileThread();
          runOn = RunOn::fileThreads;
        }
      }
      if (runOn == RunOn::fileThreads) {
        co_await asio::co_spawn(
            *fileThreads,
            [&]() -> asio::awaitable<void> {
              rc.next(ctx);
              co_return;
            },
            use_awaitable);
      } else if (runOn == RunOn::ioThread) {
        rc.next(ctx);
      }

      const bool closeAfter = runState.load(std::memory_order_relaxed) != RunState::running || req.closeFlag ||
                              resp.closeFlag || closeAfterAnswer;
      if (req.method == "HEAD") resp.skipBody = true;
      if (closeAfter)
        resp.closeFlag = true;
      else if (!req.isHttp11())
        resp.setHeader("Connection", "keep-alive");

      out.clear();
      appendHead(out, resp, currentDate(date));
      asio::error_code wec;
      if (resp.streamed && sendsBody(resp)) {
        wec = co_await writeStream(conn, out, resp);
      } else {
        wec = co_await writeAll(out, sendsBody(resp) ? resp.bodyView() : std::string_view());
      }
      if (wec) {
        if (!isPeerGone(wec)) logFailure(fmt::format("error when flushing response: {}", lowerFirst(wec.message())));
        co_return false;
      }
      if (closeAfter) co_return false;
      conn.in.consume(consumed);
      if (conn.in.size() < 4) co_return true;
      req.clear();
      resp.reset();
    }
  } catch (...) {
    // Nothing outside a handler chain should throw; if it does, only this
    // connection ends.
    GENLOG_F(Error, "connection task pool: failure while serving a connection: err={}\nstack={}",
             serverlog::describe(std::current_exception()), serverlog::stackText());
  }
  co_return false;
}

void Server::Impl::closeListener() {
  if (!acceptor) return;
  std::promise<void> done;
  asio::post(acceptor->get_executor(), [&] {
    asio::error_code ignored;
    acceptor->close(ignored);
    done.set_value();
  });
  done.get_future().wait();
}

size_t Server::Impl::closeIdleConnections() {
  size_t busy = 0;
  for (auto& w : workers) {
    std::promise<size_t> counted;
    asio::post(w->ctx, [&counted, worker = w.get()] {
      size_t n = 0;
      for (Connection* c : worker->connections) {
        asio::error_code ec;
        if (c->awaitingFirstByte && c->socket.available(ec) == 0) {
          c->socket.close(ec);
        } else {
          ++n;
        }
      }
      counted.set_value(n);
    });
    busy += counted.get_future().get();
  }
  return busy;
}

void Server::Impl::shutdown() {
  if (!threadsStarted) return;
  runState.store(RunState::stopping);
  closeListener();
  for (auto& w : workers) {
    std::promise<void> done;
    asio::post(w->ctx, [&done, worker = w.get()] {
      worker->closing = true;
      worker->sweep.cancel();
      for (Connection* c : worker->connections) {
        asio::error_code ec;
        c->socket.close(ec);
      }
      done.set_value();
    });
    done.get_future().wait();
  }
  fileThreads->join();
  for (auto& w : workers) w->thread.join();
}

}  // namespace http
