// Rules of a connection that only show over time or on the socket itself:
// the body's one read wait, the interim answer to Expect on either way a
// request arrives, the accepted socket's options, a Date that follows the
// clock, and requests that the memory budget cannot hold. The server runs
// in-process with short time limits.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <ctime>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/buffer_pool.h"
#include "base/imf_date.h"
#include "base/recycling.h"
#include "http/server.h"
#include "server_side.h"
#include "short_limits.h"
#include "test_client.h"

namespace {

using namespace std::chrono_literals;
using testing_support::CapturedStderr;
using testing_support::Client;
using testing_support::waitUntil;

class ConnectionRulesTest : public ::testing::Test {
 protected:
  virtual http::Settings settings() {
    http::Settings settings = testing_support::shortLimits();
    settings.idleWait = 2s;  // answers on one connection, a while apart
    return settings;
  }
  void SetUp() override {
    server = std::make_unique<http::Server>(settings());
    auto& root = server->root();
    root.GET("/ok", {"ok", [](http::CallContext&, http::RequestContext& req) { req.string(200, "fine"); }});
    root.handle("POST", "/echo",
                {"echo", [](http::CallContext&, http::RequestContext& req) { req.string(200, req.request().body); }});
    ASSERT_TRUE(server->start().ok());
  }
  void TearDown() override { server.reset(); }

  CapturedStderr log_;  // the server log stays out of the test output
  std::unique_ptr<http::Server> server;
};

std::string statusLine(const std::string& response) { return response.substr(0, response.find("\r\n")); }

// A body of declared length has one read wait for the whole of it: bytes
// that keep coming one by one do not extend it.
TEST_F(ConnectionRulesTest, TricklingBodyGets400AfterOneReadWait) {
  Client c(server->port());
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n");
  auto complete = [](const std::string& b) { return Client::responseLength(b) != std::string::npos; };
  // A byte about every 50 ms, far less than the body, until the answer comes.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::string got;
  while (!complete(got) && std::chrono::steady_clock::now() < deadline) {
    try {
      c.send("x");
    } catch (const std::runtime_error&) {
      // The server has closed its end; the answer is read below.
    }
    got = c.readUntil(complete, 50ms);
  }
  EXPECT_EQ(statusLine(got), "HTTP/1.1 400 Bad Request") << got;
  EXPECT_TRUE(got.ends_with("Connection: close\r\n\r\nError when parsing request")) << got;
  EXPECT_NE(log_.text().find("Error=connection read timeout 127.0.0.1:"), std::string::npos) << log_.text();
}

// "Expect: 100-continue", exactly so, gets the interim answer before the
// body is read, whether the body comes with the head or after it; any other
// spelling gets none.
TEST_F(ConnectionRulesTest, InterimAnswerOnlyToTheExactExpectValue) {
  const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  const struct {
    const char* value;
    bool bodyWithHead;
    bool interim;
  } rows[] = {
      {"100-continue", true, true},
      {"100-continue", false, true},
      {"100-Continue", true, false},
      {"100-Continue", false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.value) + (row.bodyWithHead ? ", body with the head" : ", body after the head"));
    Client c(server->port());
    const std::string head =
        std::string("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: ") + row.value + "\r\nContent-Length: 5\r\n\r\n";
    if (row.bodyWithHead) {
      c.send(head + "hello");
    } else {
      c.send(head);
      // The body leaves only once the server has read the head alone.
      const int serverSide = testing_support::serverSideOf(c, server->port());
      ASSERT_NE(serverSide, -1);
      ASSERT_TRUE(testing_support::drained(serverSide));
      if (row.interim) {
        EXPECT_EQ(c.response(), kContinue);
      }
      c.send("hello");
    }
    if (row.interim && row.bodyWithHead) {
      EXPECT_EQ(c.response(), kContinue);
    }
    const std::string answer = c.response();
    EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK") << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nhello")) << answer;
  }
}

int intOption(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  if (::getsockopt(fd, level, name, &value, &length) != 0) return -1;
  return value;
}

// Small answers leave at once, and a peer that vanished is noticed by TCP
// keep-alive probes after a minute of silence, then every minute.
TEST_F(ConnectionRulesTest, AcceptedSocketHasNoDelayAndKeepAliveProbes) {
  Client c(server->port());
  c.send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(statusLine(c.response()), "HTTP/1.1 200 OK");
  const int fd = testing_support::serverSideOf(c, server->port());
  ASSERT_NE(fd, -1);
  EXPECT_NE(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 60);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 60);
}

std::string dateOf(const std::string& response) {
  const size_t at = response.find("\r\nDate: ");
  return at == std::string::npos ? "" : response.substr(at + 8, 29);
}

// Whether `date` names a second from `from` to `to`, or one of the few
// before `from`: the text may lag the clock, by about a second when it is
// refreshed once a second, more on a busy machine.
bool namesSecondWithin(const std::string& date, std::time_t from, std::time_t to) {
  for (std::time_t s = from - 5; s <= to; ++s)
    if (base::formatImfDate(s) == date) return true;
  return false;
}

// Answers on one connection, as the clock moves on: every Date names the
// current second, and a later answer names a later one.
TEST_F(ConnectionRulesTest, DateFollowsTheClock) {
  Client c(server->port());
  auto ask = [&] {
    const std::time_t before = std::time(nullptr);
    c.send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string date = dateOf(c.response());
    EXPECT_TRUE(namesSecondWithin(date, before, std::time(nullptr))) << date;
    return date;
  };
  const std::string first = ask();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::string later = first;
  while (later == first && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    later = ask();
  }
  EXPECT_NE(later, first) << "the Date stayed " << first;
}

// The same server with a read wait that megabytes of body can meet on a
// busy machine: what these tests show is about memory, not time.
class RequestMemoryTest : public ConnectionRulesTest {
 protected:
  http::Settings settings() override {
    http::Settings settings = ConnectionRulesTest::settings();
    settings.readWait = testing_support::kDeadline;
    return settings;
  }
};

// Limits the memory budget to `more` bytes beyond what it holds now, for as
// long as it lives.
class BudgetLimit {
 public:
  explicit BudgetLimit(std::uint64_t more) {
    base::releaseIdleBuffers(0s);
    base::setBudgetLimit(base::budgetHeld() + more);
  }
  ~BudgetLimit() { base::setBudgetLimit(~std::uint64_t{0}); }
  BudgetLimit(const BudgetLimit&) = delete;
  BudgetLimit& operator=(const BudgetLimit&) = delete;
};

// With the budget spent, a request whose head or body needs more room than
// a connection's standard input buffer gets the answer for a request too
// large, and an error line that says why; a small one is still served.
TEST_F(RequestMemoryTest, RequestsBeyondASpentBudgetAreRefusedAsTooLarge) {
  const std::string big(100 * 1024, 'a');
  const struct {
    const char* name;
    std::string request;
    const char* statusLine;
    const char* logText;  // after "Error="
  } rows[] = {
      {"a long head", "GET /ok HTTP/1.1\r\nHost: x\r\nX-Long: " + big + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", "error when reading request headers: cannot allocate memory"},
      {"a body of declared length",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big,
       "HTTP/1.1 413 Request Entity Too Large", "error when reading request body: cannot allocate memory"},
      {"a chunked body",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + fmt::format("{:x}", big.size()) +
           "\r\n" + big + "\r\n0\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large", "error when reading request body: cannot allocate memory"},
      {"a small body", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 200 OK", nullptr},
  };
  const BudgetLimit spent(0);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Client c(server->port());
    c.send(row.request);
    const std::string answer = c.response();
    EXPECT_EQ(statusLine(answer), row.statusLine) << answer;
    if (row.logText) {
      // The error answer's body is its reason phrase.
      const std::string reason = std::string(row.statusLine).substr(13);
      EXPECT_TRUE(answer.ends_with("Connection: close\r\n\r\n" + reason)) << answer;
      EXPECT_TRUE(waitUntil([&] { return log_.text().find(std::string("Error=") + row.logText) != std::string::npos; }))
          << log_.text();
    }
  }
}

// Bodies that clients send in part and then hold count in the budget: once
// they fill it, the next large body is refused; once they leave, bodies
// are taken again.
TEST_F(RequestMemoryTest, BodiesHeldByStalledClientsCountInTheBudget) {
  constexpr size_t kMiB = size_t{1} << 20;
  const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(4 * kMiB) + "\r\n\r\n";
  const std::string part(3 * kMiB, 'p');
  // Room for one such body as it grows (the last doubling holds the old
  // room and the new), not for two.
  const BudgetLimit limit(8 * kMiB);
  {
    Client stalled(server->port());
    stalled.send(head + part);
    const int serverSide = testing_support::serverSideOf(stalled, server->port());
    ASSERT_NE(serverSide, -1);
    ASSERT_TRUE(testing_support::drained(serverSide));

    Client refused(server->port());
    refused.send(head + part);
    EXPECT_EQ(statusLine(refused.response()), "HTTP/1.1 413 Request Entity Too Large");
  }
  ASSERT_TRUE(waitUntil([&] {
    return log_.text().find("Error=unexpected EOF when reading request") != std::string::npos;
  })) << log_.text();
  Client later(server->port());
  later.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(part.size()) + "\r\n\r\n" + part);
  const std::string answer = later.response();
  EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK");
  EXPECT_TRUE(answer.ends_with("\r\n\r\n" + part));
}

}  // namespace
