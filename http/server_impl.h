// Inside the server: I/O workers, connections and the serve loop.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/context.h"
#include "http/input_buffer.h"
#include "http/request_reader.h"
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
// once. After its last answer it may linger, with no task and no buffer,
// until the client has closed too. It is in its worker's list for its whole
// life, and its socket closes with it.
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
  // Its last answer has gone and its sending side is shut: what the client
  // still sends is dropped until it closes (lingeringClose).
  bool lingering = false;
  // A wait that outlives this is cancelled by the worker's sweep.
  Clock::time_point deadline = Clock::time_point::max();
  // The end of the idle wait for the next request's first 4 bytes (none
  // before the first request), or of the whole lingering.
  Clock::time_point idleUntil = Clock::time_point::max();
  char firstBytes[128];            // what the wait for input reads into: a whole small request
  Connection* previous = nullptr;  // in the worker's list of connections
  Connection* next = nullptr;
  InputBuffer in;

  std::string remoteAddress() const;
  // Lingering, with nothing of the client's waiting to be read and all of
  // the answer taken by the client's side: closing cuts nothing.
  bool lingeredOut();
};

// What the serve loop waits for before it can go on (Server::Impl::advance).
enum class Next {
  kRequestBytes,      // more bytes of the request, until Cycle::readUntil
  kFirstBytes,        // the next request's first 4 bytes, within the idle wait
  kWritable,          // the socket to take more of an answer
  kTurn,              // the thread to serve its other ready connections first
  kFileThreads,       // a file thread, to run the handler chain there
  kIoThread,          // (on a file thread) the I/O thread again
  kNextRequest,       // done: the connection stays open and awaits its next request
  kCloseAfterAnswer,  // done: the last answer has gone
  kEnd,               // done: the connection ends now
};

// One request on its way through the serve loop, with where it stands. Held
// by the I/O thread's callback while the steps need no waiting, and handed
// whole to a task when they do: nothing is read, routed or run twice.
struct Cycle {
  enum class Stage { kRead, kInterim, kRoute, kOnFileThread, kAnswer, kSend };

  std::unique_ptr<Exchange> ex;  // null until the next request's first bytes are there
  Stage stage = Stage::kRead;
  // Routed, while its chain waits for a file thread.
  std::optional<RequestContext> context;
  Clock::time_point readUntil{};     // the end of the wait for more bytes
  Clock::time_point bodyDeadline{};  // of a body of declared length: one for all of it
  size_t interimSent = 0;            // of the interim answer
  bool refused = false;              // the answer is the one to a request that cannot be read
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
  // What lingering connections read into and drop; shared, as nobody reads it.
  char dropped[16 << 10];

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

  // The recovery step: heads every chain, and also guards the rest of a
  // handler that continues on a file thread. A failure that escapes `work`
  // is logged and answered with 500.
  Handler recoveryHandler();
  static void recover(RequestContext& req, const std::function<void()>& work);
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
  // Bytes have come: serves what can be served at once, on this thread; a
  // task takes over where the steps must wait.
  void onInput(std::unique_ptr<Connection> conn);
  // The serve loop's steps, as far as they go without waiting; says what
  // they wait for. Each wait's outcome comes back through arrived() (bytes)
  // or advance() again (the others).
  Next advance(Connection& c, Cycle& cycle);
  // After the wait for more bytes of the request.
  Next arrived(Connection& c, Cycle& cycle, const asio::error_code& ec);
  // A request that cannot be read: logs it and sets up its error answer as
  // the answer to send; false when it gets none.
  bool refuse(Connection& c, Cycle& cycle, const RequestReader::Failure& failure);
  void startTask(std::unique_ptr<Connection> conn, Cycle cycle, Next next);
  // The task that waits for what the steps wait for, and goes on with them.
  asio::awaitable<void> serve(std::unique_ptr<Connection> conn, Cycle cycle, Next next);
  // Where a connection goes once a cycle is done with it.
  void finish(std::unique_ptr<Connection> conn, Cycle& cycle, Next done);
  // After an answer: the idle wait, or the next buffered request.
  void awaitNextRequest(std::unique_ptr<Connection> conn);
  // After the last answer (lingering_close.cpp): shuts the sending side and
  // drops what the client still sends until it closes or the bounds pass.
  void lingeringClose(std::unique_ptr<Connection> conn);
  void linger(std::unique_ptr<Connection> conn);

  // Parses the target, refuses a request without a host, selects the chain.
  // A target without its scheme is logged.
  RunOn route(RequestContext& rc);
  void closeListener();
  // Closes connections that have sent nothing yet, and lingering ones that
  // have nothing left to wait for; returns the busy count.
  size_t closeIdleConnections();
  // Closes everything and joins all threads.
  void shutdown();
};

}  // namespace http
