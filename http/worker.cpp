// The server's threads: their start within the host's limits, each I/O
// thread's deadline sweep, and the visits of the stop.
#include <fmt/format.h>
#include <pthread.h>

#include <asio.hpp>
#include <future>

#include "http/server_impl.h"
#include "serverlog/log.h"
#include "serverlog/recovery.h"

namespace http {

using asio::ip::tcp;

std::string Connection::remoteAddress() const {
  const tcp::endpoint& ep = peer;
  if (ep.port() == 0) return {};
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

// A wait that outlives its deadline is cancelled here rather than by a timer
// of its own: one timer per thread costs less than one per read.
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

namespace {

// Runs `loop` until it returns. A failure that escapes a task (a refused
// allocation outside any request, say) is logged, and the loop goes on
// with its other tasks rather than the process ending.
template <typename Loop>
void keepRunning(const char* what, Loop loop) {
  for (;;) {
    try {
      loop();
      return;
    } catch (...) {
      SYSLOG_F(Error, "{}: failure outside a request: err={}", what, serverlog::describe(std::current_exception()));
    }
  }
}

// The threads' stacks: the I/O threads run stackless coroutines and the file
// threads short handlers, so a small stack serves, and many threads fit in
// a limited address space (RLIMIT_AS) where the default would take 8 MiB each.
void useSmallStacks() {
  constexpr size_t kStack = size_t{1} << 20;
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) != 0) return;
  size_t size = 0;
  if (pthread_attr_getstacksize(&attr, &size) == 0 && size > kStack && pthread_attr_setstacksize(&attr, kStack) == 0)
    pthread_setattr_default_np(&attr);
  pthread_attr_destroy(&attr);
}

}  // namespace

base::Status Server::Impl::startThreads(unsigned ioWanted, unsigned fileWanted) {
  using namespace std::chrono;
  auto shortest = std::min(settings.readWait, settings.idleWait);
  auto interval = std::clamp<milliseconds>(shortest / 20, milliseconds(5), milliseconds(1000));
  std::string refusal;
  // The pool's own constructor would start its threads and, should the host
  // refuse one, throw with the others waiting for good: its threads are
  // started here instead, and join it.
  fileThreads = std::make_unique<asio::thread_pool>(0);
  fileThreadList.reserve(fileWanted);
  useSmallStacks();
  auto startFileThread = [&] {
    fileThreadList.emplace_back([pool = fileThreads.get()] { keepRunning("file thread", [pool] { pool->attach(); }); });
  };
  auto startIoThread = [&] {
    workers.push_back(std::make_unique<Worker>(*this));
    Worker* worker = workers.back().get();
    worker->startSweep(interval);
    try {
      worker->thread = std::thread([worker] { keepRunning("I/O thread", [worker] { worker->ctx.run(); }); });
    } catch (...) {
      workers.pop_back();
      throw;
    }
  };
  // One of each first, then the other I/O threads, then the other file
  // threads, until the host refuses one.
  try {
    startFileThread();
    startIoThread();
    while (workers.size() < ioWanted) startIoThread();
    while (fileThreadList.size() < fileWanted) startFileThread();
  } catch (const std::exception& e) {
    refusal = e.what();
  }
  const size_t ioStarted = workers.size(), fileStarted = fileThreadList.size();
  if (ioStarted == 0 || fileStarted == 0) {
    fileThreads->stop();
    for (std::thread& t : fileThreadList) t.join();
    fileThreadList.clear();
    fileThreads.reset();
    workers.clear();
    return base::Status::System(
        EAGAIN, fmt::format("cannot start the server's threads ({} I/O and {} file threads, at least one of each "
                            "needed): {}",
                            ioStarted, fileStarted, refusal));
  }
  threadsStarted = true;
  if (ioStarted < ioWanted || fileStarted < fileWanted)
    SYSLOG_F(Warn, "Serving with {} of {} I/O threads and {} of {} file threads: the host refused more: {}", ioStarted,
             ioWanted, fileStarted, fileWanted, refusal);
  return {};
}

void Server::Impl::closeListener() {
  if (workers.empty()) return;
  // On the first I/O thread, where the start's own task opened it.
  std::promise<void> done;
  asio::post(workers[0]->ctx, [&] {
    asio::error_code ignored;
    if (acceptor) acceptor->close(ignored);
    done.set_value();
  });
  done.get_future().wait();
}

size_t Server::Impl::closeIdleConnections() {
  size_t busy = 0;
  for (auto& w : workers) {
    std::promise<size_t> counted;
    asio::post(w->ctx, [&counted, worker = w.get()] {
      for (Connection* c : worker->connections) {
        asio::error_code ec;
        // Idle: nothing serves it, nothing of the client's waits to be read
        // and nothing of an answer waits to reach the client. A silent
        // connection's read may already have taken the client's first bytes
        // while its handler waits its turn: the read is cancelled rather than
        // the socket closed, and the handler closes the connection unless it
        // got bytes, which it then serves.
        if (c->awaitingFirstByte && c->socket.available(ec) == 0)
          c->socket.cancel(ec);
        else if (c->lingeredOut())
          c->socket.close(ec);
      }
      // Counted once the handlers of what was cancelled or closed have run.
      asio::post(worker->ctx, [&counted, worker] {
        size_t n = 0;
        for ([[maybe_unused]] Connection* c : worker->connections) ++n;
        counted.set_value(n);
      });
    });
    busy += counted.get_future().get();
  }
  return busy;
}

void Server::Impl::shutdown() {
  if (!threadsStarted) return;
  runState.store(RunState::kStopping);
  closeListener();
  for (auto& w : workers) {
    std::promise<void> done;
    asio::post(w->ctx, [this, &done, worker = w.get()] {
      worker->closing = true;
      worker->sweep.cancel();
      if (worker == workers[0].get())
        for (Periodic& p : periodic)
          if (p.timer) p.timer->cancel();
      for (Connection* c : worker->connections) {
        asio::error_code ec;
        c->socket.close(ec);
      }
      done.set_value();
    });
    done.get_future().wait();
  }
  // The file threads leave once the tasks given to them are done.
  if (fileThreads) fileThreads->wait();
  for (std::thread& t : fileThreadList) t.join();
  for (auto& w : workers) w->thread.join();
}

}  // namespace http
