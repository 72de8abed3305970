// The I/O threads: each one's deadline sweep, and the visits of the stop.
#include <fmt/format.h>

#include <asio.hpp>
#include <future>

#include "http/server_impl.h"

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
  if (fileThreads) fileThreads->join();
  for (auto& w : workers) w->thread.join();
}

}  // namespace http
