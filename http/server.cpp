#include "http/server.h"

#include <sched.h>

#include <algorithm>
#include <asio.hpp>
#include <future>
#include <thread>
#include <vector>

#include "base/status.h"
#include "http/server_impl.h"
#include "serverlog/log.h"

namespace http {

using asio::ip::tcp;

namespace {

// The cores this process may run on (its affinity), not all the machine has.
unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

// Building a server opens nothing and starts no thread: its event loops and
// thread pools come with the start.
Server::Impl::Impl(Settings s) : settings(s) {
  router = std::make_unique<Router>(recoveryHandler());
  // The answers of routing itself run behind the recovery step alone.
  notFoundChain = {router->bareChain().front(), Handler{"notFound", [](CallContext&, RequestContext& req) {
                                                          Response& r = req.response();
                                                          r.status = 404;
                                                          r.contentType = "text/plain";
                                                          r.body = "Not Found";
                                                        }}};
  noHostChain = {router->bareChain().front(), Handler{"missingHost", [](CallContext&, RequestContext& req) {
                                                        Response& r = req.response();
                                                        r.status = 400;
                                                        r.contentType = "text/plain";
                                                        r.body = "missing required Host header";
                                                      }}};
}

Server::Impl::~Impl() = default;

Server::Server(Settings settings) : impl_(std::make_unique<Impl>(settings)) {}

Server::~Server() { impl_->shutdown(); }

Router& Server::router() { return *impl_->router; }

RunState Server::state() const { return impl_->runState.load(); }

uint16_t Server::port() const { return impl_->boundPort; }

void Server::every(std::chrono::milliseconds interval, std::function<void()> task) {
  impl_->periodic.push_back({interval, std::move(task), nullptr, {}});
}

void Server::serve(std::function<void(const base::Status&)> onListenFailure) {
  Impl& s = *impl_;
  const unsigned ioThreads = s.settings.ioThreads ? s.settings.ioThreads : usableCores();
  const unsigned fileThreads = s.settings.fileThreads ? s.settings.fileThreads : std::max(4u, 2 * usableCores());
  if (base::Status started = s.startThreads(ioThreads, fileThreads); !started.ok()) {
    onListenFailure(started);
    return;
  }
  // Posted from here, before serve returns, so that a stop that comes
  // meanwhile finds the server not running, and the stop's own tasks on that
  // thread come after it.
  asio::post(s.workers[0]->ctx, [&s, onListenFailure = std::move(onListenFailure)] {
    if (base::Status failed = s.listen(); !failed.ok()) onListenFailure(failed);
  });
}

base::Status Server::start() {
  std::promise<base::Status> listened;
  serve([&listened](const base::Status& failure) { listened.set_value(failure); });
  if (impl_->workers.empty()) return listened.get_future().get();
  // A task behind the start's on the same thread tells that it listens.
  asio::post(impl_->workers[0]->ctx, [this, &listened] {
    if (impl_->acceptor) listened.set_value({});
  });
  return listened.get_future().get();
}

base::Status Server::Impl::listen() {
  runState.store(RunState::kRunning);
  SYSLOG_F(Info, "Using network library={}", kTransportName);

  // One IPv6 socket that also takes IPv4 connections, or IPv4 alone where the
  // host has no IPv6.
  asio::io_context& acceptCtx = workers[0]->ctx;
  acceptor = std::make_unique<tcp::acceptor>(acceptCtx);
  asio::error_code ec;
  bool v6 = true;
  acceptor->open(tcp::v6(), ec);
  if (ec) {
    v6 = false;
    ec.clear();
    acceptor->open(tcp::v4(), ec);
  }
  const char* step = "socket";
  if (!ec && v6) acceptor->set_option(asio::ip::v6_only(false), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) {
    step = "bind";
    acceptor->bind(tcp::endpoint(v6 ? tcp::v6() : tcp::v4(), settings.port), ec);
  }
  if (!ec) {
    step = "listen";
    acceptor->listen(4096, ec);
  }
  if (ec) {
    acceptor.reset();
    return base::Status::System(ec.value(),
                                fmt::format("listen tcp :{}: {}: {}", settings.port, step, base::errorText(ec)));
  }
  boundPort = acceptor->local_endpoint().port();
  SYSLOG_F(Info, "HTTP server listening on address={}",
           v6 ? fmt::format("[::]:{}", boundPort.load()) : fmt::format("0.0.0.0:{}", boundPort.load()));
  for (Periodic& p : periodic) {
    p.timer = std::make_unique<asio::steady_timer>(acceptCtx);
    p.next = Clock::now() + p.interval;
    schedule(p);
  }
  asio::co_spawn(acceptCtx, acceptLoop(), asio::detached);
  return {};
}

// At fixed times after the start, so that the period does not drift with
// the time the task takes.
void Server::Impl::schedule(Periodic& p) {
  p.timer->expires_at(p.next);
  p.timer->async_wait([this, &p](const asio::error_code& ec) {
    if (ec) return;
    p.task();
    const auto now = Clock::now();
    while (p.next <= now) p.next += p.interval;
    schedule(p);
  });
}

void Server::stop() {
  Impl& s = *impl_;
  RunState expected = RunState::kRunning;
  if (!s.runState.compare_exchange_strong(expected, RunState::kStopping)) {
    if (expected == RunState::kNotRunning) SYSLOG_F(Error, "Shutdown error={}", "engine is not running");
    return;
  }
  using namespace std::chrono;
  const auto limit = s.settings.stopLimit;
  SYSLOG_F(Info, "Begin graceful shutdown, wait at most {} ...",
           limit.count() % 1000 == 0 ? fmt::format("{}s", limit.count() / 1000) : fmt::format("{}ms", limit.count()));
  const auto deadline = steady_clock::now() + s.settings.stopLimit;

  // The listener closes on the first I/O thread, after the start's own task.
  s.closeListener();
  for (;;) {
    size_t busy = s.closeIdleConnections();
    if (busy == 0) break;
    auto pause = std::clamp<milliseconds>(milliseconds(busy), milliseconds(50), milliseconds(1000));
    auto now = steady_clock::now();
    if (now + pause >= deadline) {
      std::this_thread::sleep_until(deadline);
      break;
    }
    std::this_thread::sleep_for(pause);
  }
  SYSLOG_PLAIN(Info, "Execute OnShutdownHooks finish");
}

}  // namespace http
