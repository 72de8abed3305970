// The HTTP server: settings, route table, run state, and the graceful stop.
//
// The server listens on one socket and serves each connection with one
// coroutine on one of a fixed pool of I/O threads (one per core); handlers
// that may block on the file system run on a separate pool of file threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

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

enum class RunState { notRunning, running, stopping };

class Server {
 public:
  explicit Server(Settings settings);
  ~Server();  // closes every connection and joins the threads
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  Router& router();
  RouteGroup& root() { return router().root(); }

  // Marks the server running, opens the listening socket and starts serving.
  // Logs the transport and the listening address. Returns the listen failure.
  std::error_code start();
  // The text of the last listen failure, e.g. "listen tcp :8888: bind: address already in use".
  std::string listenFailure() const;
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
