// The HTTP server: settings, route table, run state, and the graceful stop.
//
// The server listens on one socket and serves each connection on one of a
// fixed pool of I/O threads (one per core); handlers that may block on the
// file system run on a separate pool of file threads. Static file bodies
// are read with pread (or sent with sendfile) on the I/O thread that sends
// them: the files are open already and in the page cache as a rule.
// Building a server opens nothing and starts no thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/status.h"
#include "http/router.h"

namespace http {

struct Settings {
  uint16_t port = 8888;
  std::chrono::milliseconds readWait{std::chrono::seconds(180)};  // each wait for more bytes of a request
  std::chrono::milliseconds idleWait{std::chrono::seconds(180)};  // wait for the next request
  std::chrono::milliseconds stopLimit{std::chrono::seconds(5)};
  unsigned ioThreads = 0;    // 0: one per core
  unsigned fileThreads = 0;  // 0: a few per core
};

enum class RunState { kNotRunning, kRunning, kStopping };

class Server {
 public:
  explicit Server(Settings settings);
  ~Server();  // closes every connection and joins the threads
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  Router& router();
  RouteGroup& root() { return router().root(); }

  // Starts serving and returns at once. The file and I/O threads begin (as
  // many as the host allows, with a warning when it refuses some), and the
  // first I/O thread, as its first task, marks the server running, logs the
  // transport, opens the listening socket, logs its address and accepts.
  // When the socket cannot be opened, `onListenFailure` gets the failure on
  // that thread, e.g. "listen tcp :8888: bind: address already in use"; when
  // not even one thread of each kind can start, it gets that failure on the
  // calling thread, before anything is logged.
  void serve(std::function<void(const base::Status&)> onListenFailure);
  // The same, returning once the socket listens, or with its failure.
  base::Status start();
  // Runs `task` every `interval` on an I/O thread, at fixed times counted
  // from the start. Tasks are registered before the start.
  void every(std::chrono::milliseconds interval, std::function<void()> task);
  // The port actually bound (useful when the settings asked for port 0).
  uint16_t port() const;

  // The graceful stop: closes the listener, closes idle connections, waits
  // for busy ones up to the stop limit. Logs its lines; returns when done.
  void stop();

  RunState state() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The name of the network transport in log lines.
inline constexpr const char* kTransportName = "asio";

}  // namespace http
