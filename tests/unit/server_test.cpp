// The server in-process: recovery, time limits, keep-alive and the stop, with
// short limits and test-only routes.
#include "http/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "serverlog/log.h"
#include "short_limits.h"
#include "test_client.h"

namespace {

using namespace std::chrono_literals;
using testing_support::CapturedStderr;
using testing_support::Client;
using testing_support::waitUntil;

// Each test gets its own server, built from shortLimits() (any free port, read and idle waits of
// 300ms, a 1s stop limit, two I/O and two file threads), with the test routes added before
// start(). TearDown destroys it, also after tests that have already stopped it.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<http::Server>(testing_support::shortLimits());
    auto& root = server->root();
    root.GET("/ok", {"ok", [](http::CallContext&, http::RequestContext& req) { req.string(200, "fine"); }});
    // The failing-handler test compares the second line of the logged stack with this line's text,
    // character for character, so any edit here must be copied into that expected string.
    root.GET("/boom", {"boom", [](http::CallContext&, http::RequestContext&) { throw std::runtime_error("boom"); }});
    // Sets a status and a body, then throws a message with a newline in it. The test expects the
    // status to become 500, the body "partial" to stay, and the message to be logged with its
    // newline as it is.
    root.GET("/half", {"half", [](http::CallContext&, http::RequestContext& req) {
                         req.string(202, "partial");
                         throw std::logic_error("line one\nline two");
                       }});
    // Runs on the file threads. It sets slowBegan before its 400ms sleep, so the stop test can
    // call stop() while the handler is busy. The 400ms fits inside the 1s stop limit, so the
    // answer still goes out.
    root.GET("/slow",
             {"slow",
              [this](http::CallContext&, http::RequestContext& req) {
                slowBegan = true;
                std::this_thread::sleep_for(400ms);
                req.string(200, "slow");
              }},
             http::RunOn::kFileThreads);
    // Answers on the I/O thread when the query says so; otherwise hands the
    // rest of its work to a file thread, which may fail.
    root.GET("/defer",
             {"defer",
              [this](http::CallContext&, http::RequestContext& req) {
                // The test resets this counter before each row and expects 1 after it, so the
                // continuation must run without entering this handler a second time.
                ++deferEntered;
                // Taken on the thread that entered the handler and captured by value, so the
                // continuation can report whether it runs on another thread.
                const std::thread::id first = std::this_thread::get_id();
                if (req.query("now") == "1") return req.string(200, "at once");
                req.continueOnFileThreads([first](http::CallContext&, http::RequestContext& later) {
                  // A failure here, after the handler has returned, is expected to give a 500 and
                  // a "[Recovery] err=rest failed" log entry.
                  if (later.query("fail") == "1") throw std::runtime_error("rest failed");
                  later.string(200, std::this_thread::get_id() != first ? "elsewhere" : "same thread");
                });
              }},
             http::RunOn::kIoThreadFirst);
    // With port 0 the system picks the port, and tests read it back through server->port().
    ASSERT_TRUE(server->start().ok());
  }
  void TearDown() override { server.reset(); }

  std::unique_ptr<http::Server> server;
  // Atomic because the file thread that runs /slow writes it while the test thread polls it.
  std::atomic<bool> slowBegan = false;
  std::atomic<int> deferEntered = 0;
};

// The smallest request the /ok route answers: a request line, a Host header and the blank line
// that ends the head.
const std::string kGet = "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n";

// "<path>:<line> (0x<hex>)"
bool isFirstLineOfLevel(const std::string& line) {
  // Works from the end of the line. "src/a.cpp:12 (0x4f)" passes: open=9 and colon=9 is not it;
  // the last ':' before open is at 9-3, the digits "12" sit between it and open, and the
  // lower-case hex "4f" sits between "0x" and the final ')'. An empty line fails at rfind, before
  // back() is read.
  size_t open = line.rfind(" (0x");
  if (open == std::string::npos || line.back() != ')') return false;
  size_t colon = line.rfind(':', open);
  // Rejects an empty path (colon at 0) and an empty line number (the ':' right before " (0x").
  if (colon == std::string::npos || colon == 0 || colon + 1 == open) return false;
  for (size_t i = colon + 1; i < open; ++i)
    if (!std::isdigit(static_cast<unsigned char>(line[i]))) return false;
  for (size_t i = open + 4; i + 1 < line.size(); ++i)
    if (!std::isxdigit(static_cast<unsigned char>(line[i])) || std::isupper(static_cast<unsigned char>(line[i])))
      return false;
  // Needs at least one hex digit between "0x" and ')', so "a:1 (0x)" fails.
  return open + 5 < line.size();
}

TEST_F(ServerTest, FailingHandlerGives500AndTheConnectionStaysUsable) {
  CapturedStderr err;
  Client c(server->port());
  c.send("GET /boom HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string r = c.response();
  // The 500 carries an empty body and no Content-Type.
  EXPECT_EQ(r.substr(0, r.find("\r\n")), "HTTP/1.1 500 Internal Server Error");
  EXPECT_NE(r.find("Content-Length: 0\r\n"), std::string::npos);
  EXPECT_EQ(r.find("Content-Type"), std::string::npos);
  // A second request on the same connection shows that the failure did not close it.
  c.send(kGet);
  EXPECT_NE(c.response().find("\r\n\r\nfine"), std::string::npos);
  std::string log = err.text();
  EXPECT_NE(log.find("[Error] FOLIO: [Recovery] err=boom\nstack="), std::string::npos) << log;
  // The stack text starts where the failure was thrown: this file, the
  // throwing line, and that line's text.
  std::string stack = log.substr(log.find("stack=") + 6);
  // Cuts the text at the first "\n20", keeping that newline, so the lines of any later log entry
  // are not counted as stack lines.
  if (size_t next = stack.find("\n20"); next != std::string::npos) stack.resize(next + 1);
  std::vector<std::string> lines;
  std::istringstream in(stack);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 2u) << log;
  EXPECT_TRUE(isFirstLineOfLevel(lines[0])) << lines[0];
  EXPECT_NE(lines[0].find("/tests/unit/server_test.cpp:"), std::string::npos) << lines[0];
  // The text after ": " is the throwing source line without its indentation.
  EXPECT_EQ(lines[1].substr(lines[1].find(": ") + 2),
            "root.GET(\"/boom\", {\"boom\", [](http::CallContext&, http::RequestContext&) { throw "
            "std::runtime_error(\"boom\"); }});");
  // Every further line is a level's first or second line, never a dated entry.
  int levels = 0;
  // The first line is counted as a level too, so "more than 3" means at least four levels in all.
  for (const std::string& line : lines) {
    if (isFirstLineOfLevel(line))
      ++levels;
    else
      EXPECT_TRUE(line.size() > 1 && line[0] == '\t' && line.find(": ") != std::string::npos) << line;
  }
  EXPECT_GT(levels, 3);
}

TEST_F(ServerTest, FailureKeepsWhatTheHandlerSet) {
  CapturedStderr err;
  Client c(server->port());
  c.send("GET /half HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string r = c.response();
  EXPECT_EQ(r.substr(0, r.find("\r\n")), "HTTP/1.1 500 Internal Server Error");
  // The body the handler wrote before throwing goes out under the 500.
  EXPECT_NE(r.find("\r\n\r\npartial"), std::string::npos);
  EXPECT_NE(err.text().find("[Recovery] err=line one\nline two\nstack="), std::string::npos);
}

// A handler that continues on a file thread is entered once; its rest runs
// there under the recovery step, and the answer goes out on its connection.
TEST_F(ServerTest, DeferredHandlerIsEnteredOnceAndItsRestIsRecovered) {
  CapturedStderr err;
  Client c(server->port());
  const struct {
    const char* target;
    const char* statusLine;
    const char* body;
  } rows[] = {
      {"/defer?now=1", "HTTP/1.1 200 OK", "at once"},
      {"/defer", "HTTP/1.1 200 OK", "elsewhere"},
      {"/defer?fail=1", "HTTP/1.1 500 Internal Server Error", ""},
  };
  // All rows use one connection, in this order, so each answer also shows that the connection
  // survived the row before it.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    deferEntered = 0;
    c.send(std::string("GET ") + row.target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string r = c.response();
    EXPECT_EQ(r.substr(0, r.find("\r\n")), row.statusLine) << r;
    // Everything after the blank line must equal the body exactly; the failing row must have an
    // empty body.
    EXPECT_EQ(r.substr(r.find("\r\n\r\n") + 4), row.body) << r;
    EXPECT_EQ(deferEntered, 1);
  }
  EXPECT_NE(err.text().find("[Recovery] err=rest failed\nstack="), std::string::npos) << err.text();
}

TEST_F(ServerTest, IdleConnectionIsClosedSilentlyAfterTheIdleWait) {
  CapturedStderr err;
  Client c(server->port());
  c.send(kGet);
  c.response();
  // Once its answer is out, the connection is closed by the 300ms idle wait, and nothing may be
  // logged for it.
  EXPECT_TRUE(c.closedWithin());
  EXPECT_EQ(err.text(), "");
}

TEST_F(ServerTest, SilentNewConnectionIsNotTimedOut) {
  Client c(server->port());
  // 700ms is more than twice the 300ms read and idle waits, yet the request is answered, so
  // neither wait closes a connection that has not sent a byte yet.
  std::this_thread::sleep_for(700ms);
  c.send(kGet);
  EXPECT_NE(c.response().find("fine"), std::string::npos);
}

TEST_F(ServerTest, StalledHeadGets400AndTheTimeoutLine) {
  CapturedStderr err;
  Client c(server->port());
  // The head is cut off in the middle of the request line and nothing more is sent, so the read
  // wait runs out.
  c.send("GET /ok HT");
  std::string r = c.response();
  EXPECT_EQ(r.substr(0, r.find("\r\n")), "HTTP/1.1 400 Bad Request");
  EXPECT_NE(r.find("Connection: close\r\n\r\nError when parsing request"), std::string::npos);
  EXPECT_TRUE(c.closedWithin());
  std::string log = err.text();
  // The timeout line names the client's address, and a remoteAddr field repeats it.
  EXPECT_NE(log.find("[Error] FOLIO: Error=connection read timeout 127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find(", remoteAddr=127.0.0.1:"), std::string::npos);
}

TEST_F(ServerTest, HeadThatKeepsArrivingIsNotTimedOut) {
  Client c(server->port());
  // kGet holds three '\n', so the head takes at least 450ms to arrive, more than the 300ms read
  // wait, but no gap between bytes is longer than 150ms. It is answered only if the wait starts
  // again as bytes arrive.
  for (char ch : kGet) {
    c.send(std::string(1, ch));
    if (ch == '\n') std::this_thread::sleep_for(150ms);
  }
  EXPECT_NE(c.response().find("fine"), std::string::npos);
}

TEST_F(ServerTest, StalledBodyGets400) {
  CapturedStderr err;
  Client c(server->port());
  // Three of the ten announced body bytes are sent, so the read of the body stalls until the read
  // wait runs out.
  c.send("POST /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  std::string r = c.response();
  EXPECT_EQ(r.substr(0, r.find("\r\n")), "HTTP/1.1 400 Bad Request");
}

TEST_F(ServerTest, ClientClosingMidBodyIsLoggedWithoutAnswer) {
  CapturedStderr err;
  {
    Client c(server->port());
    c.send("POST /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
    std::this_thread::sleep_for(50ms);  // the head and part of the body arrive before the close
  }
  // Polled, because the close is noticed on a server thread some time after the client goes away.
  EXPECT_TRUE(waitUntil([&] {
    return err.text().find("Error=unexpected EOF when reading request, remoteAddr=") != std::string::npos;
  })) << err.text();
}

TEST_F(ServerTest, StopWaitsForBusyConnectionsAndClosesThem) {
  CapturedStderr err;
  Client idle(server->port());
  Client busy(server->port());
  busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(waitUntil([&] { return slowBegan.load(); }));
  auto began = std::chrono::steady_clock::now();
  // Returns only after the busy connection has been answered and closed.
  server->stop();
  auto took = std::chrono::steady_clock::now() - began;
  std::string r = busy.response();
  // An answer given during the stop says the connection will close.
  EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos) << r;
  EXPECT_NE(r.find("\r\n\r\nslow"), std::string::npos);
  EXPECT_TRUE(idle.closedWithin());
  // The 400ms handler has to end within the 1s stop limit.
  EXPECT_LT(took, 1s);
  // After stop() returns, the state stays kStopping and does not go back to kNotRunning.
  EXPECT_EQ(server->state(), http::RunState::kStopping);
  std::string log = err.text();
  EXPECT_NE(log.find("Begin graceful shutdown, wait at most 1s ...\n"), std::string::npos);
  EXPECT_NE(log.find("Execute OnShutdownHooks finish\n"), std::string::npos);
}

// A chunked body may end with the client's close. The request is answered,
// and the connection then closes at once rather than wait out the idle wait
// for a request that cannot come.
TEST(ServerClose, ClientThatClosedItsSideIsClosedAfterTheAnswer) {
  http::Settings settings;
  settings.port = 0;
  // An idle wait of 60s: closedWithin(20s) below passes only if the server closes without waiting
  // it out.
  settings.idleWait = std::chrono::seconds(60);
  settings.ioThreads = 1;
  http::Server server(settings);
  server.root().GET("/ok", {"ok", [](http::CallContext&, http::RequestContext& req) { req.string(200, "fine"); }});
  ASSERT_TRUE(server.start().ok());
  Client c(server.port());
  // The zero-size chunk is not followed by the final "\r\n", so the server is still reading the
  // body when the client closes.
  c.send("GET /ok HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n");
  // The close comes while the server waits for more of the body, so that
  // its read takes the only notice of it.
  std::this_thread::sleep_for(100ms);
  // Closes only the client's sending side, so it can still read the answer.
  c.shutdownSending();
  EXPECT_NE(c.response().find("\r\n\r\nfine"), std::string::npos);
  EXPECT_TRUE(c.closedWithin(20s));
}

TEST(ServerStop, BeforeRunningReportsEngineNotRunning) {
  CapturedStderr err;
  http::Settings settings;
  settings.port = 0;
  http::Server server(settings);
  // Stop without a start: only the error line is logged, and the state stays kNotRunning.
  server.stop();
  const std::string log = err.text();
  const std::string line = "[Error] FOLIO: Shutdown error=engine is not running\n";
  // That line alone: one entry, and nothing else of the stop.
  EXPECT_TRUE(log.ends_with(line)) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_EQ(server.state(), http::RunState::kNotRunning);
}

// Counts the entries of a directory; under /proc/self/fd that is one per open descriptor, and
// under /proc/self/task one per thread.
size_t entriesIn(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST(ServerStart, BuildingOpensNothingAndStartsNoThread) {
  const size_t descriptors = entriesIn("/proc/self/fd");
  const size_t threads = entriesIn("/proc/self/task");
  http::Settings settings;
  settings.port = 0;
  settings.ioThreads = 2;
  settings.fileThreads = 2;
  http::Server server(settings);
  server.root().GET("/ok", {"ok", [](http::CallContext&, http::RequestContext& req) { req.string(200, "fine"); }});
  EXPECT_EQ(entriesIn("/proc/self/fd"), descriptors);
  EXPECT_EQ(entriesIn("/proc/self/task"), threads);
  // Created only after the counts are taken, so whatever it opens is not counted.
  CapturedStderr err;
  ASSERT_TRUE(server.start().ok());
  // Two I/O and two file threads. "At least", because start() may add more threads than these
  // four.
  EXPECT_GE(entriesIn("/proc/self/task"), threads + 4);
}

// A stop that comes while the start is still setting up, once the server
// counts as running, waits for the listener and closes it.
TEST(ServerStop, RightAfterTheStartBeganClosesTheListener) {
  http::Settings settings;
  settings.port = 0;
  settings.ioThreads = 1;
  settings.fileThreads = 1;
  settings.stopLimit = 200ms;
  // Twenty rounds, so the stop lands at different points of the start.
  for (int round = 0; round < 20; ++round) {
    CapturedStderr err;
    http::Server server(settings);
    std::thread starting([&server] { EXPECT_TRUE(server.start().ok()); });
    // Spins until the start thread has moved the state on from kNotRunning, so the stop comes at
    // the start's earliest running moment.
    while (server.state() == http::RunState::kNotRunning) {
    }
    server.stop();
    starting.join();
    const std::string log = err.text();
    EXPECT_NE(log.find("Begin graceful shutdown"), std::string::npos) << log;
    EXPECT_NE(log.find("Execute OnShutdownHooks finish\n"), std::string::npos) << log;
    // Client's constructor throws when it cannot connect, so the throw shows that nothing listens
    // on the old port.
    EXPECT_THROW(Client(server.port()), std::runtime_error) << "the listener is still open";
  }
}

}  // namespace
