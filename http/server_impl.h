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

struct Connection {
  Connection(asio::ip::tcp::socket s, Worker& w) : socket(std::move(s)), worker(w) {
    asio::error_code ignored;
    peer = socket.remote_endpoint(ignored);  // kept: a reset socket no longer knows it
  }
  asio::ip::tcp::socket socket;
  asio::ip::tcp::endpoint peer;
  Worker& worker;
  // Accepted and silent so far: the stop may close it at once.
  bool awaitingFirstByte = true;
  // A wait that outlives this is cancelled by the worker's sweep.
  Clock::time_point deadline = Clock::time_point::max();
  bool timedOut = false;
  bool inputEnded = false;         // the client has closed its sending side
  Connection* previous = nullptr;  // in the worker's list of connections
  Connection* next = nullptr;
  InputBuffer in;

  std::string remoteAddress() const;
};

// One I/O thread with its own event loop and the connections it serves.
struct Worker {
  explicit Worker(Server::Impl& s) : server(s), sweep(ctx) {}
  Server::Impl& server;
  asio::io_context ctx{1};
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
  std::vector<Periodic> periodic;
  // Made by the start and touched by the first I/O thread only, until the
  // threads are joined.
  std::vector<std::unique_ptr<Worker>> workers;
  std::unique_ptr<asio::thread_pool> fileThreads;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
  std::atomic<unsigned> nextWorker{0};
  std::atomic<uint16_t> boundPort{0};
  HandlerChain notFoundChain, noHostChain;
  bool threadsStarted = false;

  Handler recoveryHandler();
  // Starts the I/O threads, each with its deadline sweep.
  void startThreads();
  // The first task of the first I/O thread: the steps of the start.
  base::Status listen();
  void schedule(Periodic& p);
  asio::awaitable<void> acceptLoop();
  // One connection from its first byte to its end (connection.cpp).
  asio::awaitable<void> serve(asio::ip::tcp::socket socket, Worker& worker);
  // Parses the target, refuses a request without a host, selects the chain.
  RunOn route(RequestContext& rc);
  // Writes the head and then exactly the stream's length of bytes.
  asio::awaitable<asio::error_code> writeStream(Connection& c, std::string& head, Response& r);
  void closeListener();
  // Closes connections that have sent nothing yet; returns the busy count.
  size_t closeIdleConnections();
  // Closes everything and joins all threads.
  void shutdown();
};

}  // namespace http
