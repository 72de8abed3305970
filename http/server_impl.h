// Inside the server: I/O workers, connections and the serve loop.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/input_buffer.h"
#include "http/server.h"

namespace http {

using Clock = std::chrono::steady_clock;

struct Worker;
struct Exchange;

// A socket bound to its I/O thread's event loop, without a type-erased
// executor.
using Socket = asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;

// One accepted connection. While it waits for input (its first byte, or the
// next request) it is this object and one pending read into `firstBytes`,
// nothing more; a task serves it only when a request cannot be served at
// once. It is in its worker's list for its whole life, and its socket closes
// with it.
struct Connection {
  Connection(Socket s, const asio::ip::tcp::endpoint& peer, Worker& w);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Socket socket;
  asio::ip::tcp::endpoint peer;  // as the accept gave it
  Worker& worker;
  // Accepted and silent so far: the stop may close it at once.
  bool awaitingFirstByte = true;
  bool timedOut = false;
  bool inputEnded = false;  // the client has closed its sending side
  // A wait that outlives this is cancelled by the worker's sweep.
  Clock::time_point deadline = Clock::time_point::max();
  // The end of the idle wait for the next request's first 4 bytes; none
  // before the first request.
  Clock::time_point idleUntil = Clock::time_point::max();
  char firstBytes[128];            // what the wait for input reads into: a whole small request
  Connection* previous = nullptr;  // in the worker's list of connections
  Connection* next = nullptr;
  InputBuffer in;

  std::string remoteAddress() const;
};

// One I/O thread with its own event loop and the connections it serves.
struct Worker {
  explicit Worker(Server::Impl& s) : server(s), sweep(ctx) {}
  Server::Impl& server;
  // Only this worker's thread touches the descriptors registered with its
  // event loop (a socket is handed to it right after the accept), so their
  // per-descriptor locks are left out; posting to the loop stays safe.
  asio::io_context ctx{ASIO_CONCURRENCY_HINT_UNSAFE_IO};
  asio::steady_timer sweep;
  // The connections this worker serves, linked through themselves so that a
  // connection costs no list node.
  struct ConnectionList {
    Connection* first = nullptr;
    void add(Connection* c) {
      c->next = first;
      if (first) first->previous = c;
      first = c;
    }
    void remove(Connection* c) {
      if (c->previous)
        c->previous->next = c->next;
      else
        first = c->next;
      if (c->next) c->next->previous = c->previous;
    }
    struct iterator {
      Connection* at;
      Connection* operator*() const { return at; }
      iterator& operator++() {
        at = at->next;
        return *this;
      }
      bool operator!=(const iterator& other) const { return at != other.at; }
    };
    iterator begin() const { return {first}; }
    iterator end() const { return {nullptr}; }
  } connections;
  std::thread thread;
  bool closing = false;

  void startSweep(std::chrono::milliseconds interval);
};

struct Server::Impl {
  explicit Impl(Settings s);
  ~Impl();

  // A task of every(): run at fixed times on the first I/O thread.
  struct Periodic {
    std::chrono::milliseconds interval;
    std::function<void()> task;
    std::unique_ptr<asio::steady_timer> timer;
    Clock::time_point next;
  };

  Settings settings;
  std::atomic<RunState> runState{RunState::kNotRunning};
  std::unique_ptr<Router> router;
  // Made by the start and touched by the first I/O thread only, until the
  // threads are joined.
  std::vector<std::unique_ptr<Worker>> workers;
  // After the workers: its timers go before their event loops do.
  std::vector<Periodic> periodic;
  std::unique_ptr<asio::thread_pool> fileThreads;
  std::vector<std::thread> fileThreadList;  // the threads that run fileThreads' tasks
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
  std::atomic<unsigned> nextWorker{0};
  std::atomic<uint16_t> boundPort{0};
  HandlerChain notFoundChain, noHostChain;
  bool threadsStarted = false;

  Handler recoveryHandler();
  // Starts the file threads and the I/O threads, each I/O thread with its
  // deadline sweep, as many of each as the host allows up to the settings;
  // fails, with none left running, unless at least one of each started.
  base::Status startThreads(unsigned ioWanted, unsigned fileWanted);
  // The first task of the first I/O thread: the steps of the start.
  base::Status listen();
  void schedule(Periodic& p);
  asio::awaitable<void> acceptLoop();

  // A connection's life (connection.cpp). Each takes the connection over;
  // whatever holds it last closes it.
  // Takes an accepted socket, on its worker's thread, which alone registers
  // it with its event loop.
  void adopt(const asio::ip::tcp& protocol, int fd, const asio::ip::tcp::endpoint& peer, Worker& worker);
  // Waits, with no task, until the connection has input; then serves it.
  // Its wait is a read of a few bytes that the connection holds itself.
  void awaitInput(std::unique_ptr<Connection> conn);
  // Bytes have come: serves what can be served at once, the rest by a task.
  void onInput(std::unique_ptr<Connection> conn);
  // After an answer: the idle wait, or the next buffered request.
  void awaitNextRequest(std::unique_ptr<Connection> conn);
  enum class AtOnce { kIdle, kClose, kTask, kSending };
  // Serves buffered requests without waiting and without a task, while each
  // is whole, needs no other thread and has its answer go out at once.
  // kTask: a request the serve loop must read anew, with nothing of it done;
  // kSending: an answer the socket has not taken whole.
  AtOnce serveAtOnce(Connection& c, Exchange& ex);
  void startTask(std::unique_ptr<Connection> conn, std::unique_ptr<Exchange> ex, bool sending);
  // The serve loop's task: from a request (`ex` null or cleared) or from an
  // answer partly sent.
  asio::awaitable<void> serve(std::unique_ptr<Connection> conn, std::unique_ptr<Exchange> ex, bool sending);

  // Parses the target, refuses a request without a host, selects the chain.
  // A target without its scheme is logged, unless `logBadTarget` is false.
  RunOn route(RequestContext& rc, bool logBadTarget = true);
  void closeListener();
  // Closes connections that have sent nothing yet; returns the busy count.
  size_t closeIdleConnections();
  // Closes everything and joins all threads.
  void shutdown();
};

}  // namespace http
