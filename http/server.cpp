#include "http/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>

#include <algorithm>
#include <asio.hpp>
#include <cctype>
#include <future>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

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

// The start's set-up and the stop's closing of the listener take turns
// under this lock, so that a stop that comes while the start is still under
// way finds the listener and the workers complete. Starts and stops are rare
// and each holds it briefly, so one lock serves every server.
std::mutex& startStopLock() {
  static std::mutex lock;
  return lock;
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

std::error_code Server::start() {
  Impl& s = *impl_;
  std::lock_guard<std::mutex> turn(startStopLock());
  const unsigned cores = usableCores();
  const unsigned ioCount = s.settings.ioThreads ? s.settings.ioThreads : cores;
  for (unsigned i = 0; i < ioCount; ++i) s.workers.push_back(std::make_unique<Worker>(s));
  s.runState.store(RunState::running);
  SYSLOG_F(Info, "Using network library={}", kTransportName);

  // One IPv6 socket that also takes IPv4 connections, or IPv4 alone where the
  // host has no IPv6.
  asio::io_context& acceptCtx = s.workers[0]->ctx;
  s.acceptor = std::make_unique<tcp::acceptor>(acceptCtx);
  asio::error_code ec;
  bool v6 = true;
  s.acceptor->open(tcp::v6(), ec);
  if (ec) {
    v6 = false;
    ec.clear();
    s.acceptor->open(tcp::v4(), ec);
  }
  const char* step = "socket";
  if (!ec && v6) s.acceptor->set_option(asio::ip::v6_only(false), ec);
  if (!ec) s.acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) {
    step = "bind";
    s.acceptor->bind(tcp::endpoint(v6 ? tcp::v6() : tcp::v4(), s.settings.port), ec);
  }
  if (!ec) {
    step = "listen";
    s.acceptor->listen(4096, ec);
  }
  if (ec) {
    s.listenFailure = fmt::format("listen tcp :{}: {}: {}", s.settings.port, step, lowerFirst(ec.message()));
    s.acceptor.reset();
    return ec;
  }
  s.boundPort = s.acceptor->local_endpoint().port();
  SYSLOG_F(Info, "HTTP server listening on address={}",
           v6 ? fmt::format("[::]:{}", s.boundPort) : fmt::format("0.0.0.0:{}", s.boundPort));
  // Threads start only once there is something to serve.
  s.fileThreads =
      std::make_unique<asio::thread_pool>(s.settings.fileThreads ? s.settings.fileThreads : std::max(4u, 2 * cores));
  s.startThreads();
  asio::co_spawn(acceptCtx, s.acceptLoop(), asio::detached);
  return {};
}

std::string Server::listenFailure() const { return impl_->listenFailure; }

void Server::stop() {
  Impl& s = *impl_;
  RunState expected = RunState::running;
  if (!s.runState.compare_exchange_strong(expected, RunState::stopping)) {
    if (expected == RunState::notRunning) SYSLOG_F(Error, "Shutdown error={}", "engine is not running");
    return;
  }
  using namespace std::chrono;
  const auto limit = s.settings.stopLimit;
  SYSLOG_F(Info, "Begin graceful shutdown, wait at most {} ...",
           limit.count() % 1000 == 0 ? fmt::format("{}s", limit.count() / 1000) : fmt::format("{}ms", limit.count()));
  const auto deadline = steady_clock::now() + s.settings.stopLimit;

  bool serving;
  {
    // A start that failed to listen started no worker: nothing to close.
    std::lock_guard<std::mutex> turn(startStopLock());
    serving = s.threadsStarted;
    if (serving) s.closeListener();
  }
  while (serving) {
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
