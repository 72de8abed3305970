// The service as the process builds it (buildViewerServer), started
// in-process on a free port with its own home and static roots, plays the
// tables of HTTP examples in tests/examples (which the black-box suite plays
// against the binary too): raw requests go in, and each example names the
// whole response (status line, every header in order, body), every line the
// handlers write to standard output and every log entry at warn and above.
#include "viewer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "example_table.h"
#include "short_limits.h"
#include "test_client.h"

namespace {

using namespace std::chrono_literals;
using testing_support::CapturedStderr;
using testing_support::CapturedStdout;
using testing_support::Client;

// The one place that knows how the server reports a failure to listen.
void startOrFail(http::Server& server) {
  const base::Status started = server.start();
  ASSERT_TRUE(started.ok()) << started.message();
}

// The IMF-fixdate shape: "Sun, 06 Nov 1994 08:49:37 GMT".
bool isImfFixdate(std::string_view value) {
  constexpr std::string_view shape = "Ddd, 00 Mmm 0000 00:00:00 GMT";
  if (value.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == '0' ? !std::isdigit(static_cast<unsigned char>(value[i]))
                        : !std::isalpha(static_cast<unsigned char>(shape[i])) && value[i] != shape[i])
      return false;
  }
  auto named = [](std::string_view names, std::string_view name) {
    const size_t at = names.find(name);
    return at != std::string_view::npos && at % 4 == 0;
  };
  return named("Mon Tue Wed Thu Fri Sat Sun", value.substr(0, 3)) &&
         named("Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec", value.substr(8, 3)) && value.ends_with(" GMT");
}

// The Date value replaced by "<date>" when it has the IMF-fixdate shape; any
// other value stays and fails the comparison.
std::string maskDate(std::string response) {
  const size_t headEnd = response.find("\r\n\r\n");
  const size_t at = response.find("\r\nDate: ");
  if (at == std::string::npos || at > headEnd) return response;
  const size_t value = at + 8;
  const size_t length = response.find("\r\n", value) - value;
  if (isImfFixdate(response.substr(value, length))) response.replace(value, length, "<date>");
  return response;
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

std::string makeTempDir(const char* name) {
  std::string path = (std::filesystem::temp_directory_path() / name).string() + "-XXXXXX";
  if (!::mkdtemp(path.data())) throw std::runtime_error("mkdtemp " + path);
  return path;
}

void writeFile(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Every static file's modification time: Tue, 04 Mar 2025 09:05:07 GMT.
constexpr time_t kModified = 1741079107;

// The entries at level warn and above in a captured server log, each as
// "[Level] message" (the first line of the message).
std::vector<std::string> warnings(const std::string& log) {
  std::vector<std::string> found;
  size_t begin = 0;
  while (begin < log.size()) {
    size_t end = log.find('\n', begin);
    if (end == std::string::npos) end = log.size();
    const std::string_view line(log.data() + begin, end - begin);
    begin = end + 1;
    // "2025/03/04 09:05:07.123456 file.cpp:12: [Error] message"; a line
    // that does not start so continues the entry before it.
    const size_t tag = line.size() > 27 && line[4] == '/' ? line.find(": [", 27) : std::string_view::npos;
    if (tag == std::string_view::npos) continue;
    const std::string_view entry = line.substr(tag + 2);
    for (const char* level : {"[Warn] ", "[Error] ", "[Fatal] "})
      if (entry.starts_with(level)) found.emplace_back(entry);
  }
  return found;
}

struct Got {
  std::string answer;
  std::string output;
  std::vector<std::string> log;
  std::string probe;  // the answer to the readiness probe that followed
};

class ViewerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = makeTempDir("viewer-home");
    content_ = makeTempDir("viewer-content");
    ViewerConfig config;
    config.http = testing_support::shortLimits();
    config.homeRoot = home_;
    config.staticBasePath = content_;
    server_ = buildViewerServer(config);
    ASSERT_NO_FATAL_FAILURE(startOrFail(*server_));
  }

  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(home_);
    std::filesystem::remove_all(content_);
  }

  std::filesystem::path staticRoot() const { return std::filesystem::path(content_) / "static"; }

  void makeFixture(const std::vector<testing_support::FixtureEntry>& fixture) {
    using Kind = testing_support::FixtureEntry::Kind;
    for (const auto& entry : fixture) {
      switch (entry.kind) {
        case Kind::kHomeFile:
          writeFile(std::filesystem::path(home_) / entry.name, entry.bytes);
          break;
        case Kind::kHomeLink:
          std::filesystem::create_symlink(entry.bytes, std::filesystem::path(home_) / entry.name);
          break;
        case Kind::kStaticFile: {
          const std::filesystem::path path = staticRoot() / entry.name;
          writeFile(path, entry.bytes);
          const timespec times[2] = {{.tv_sec = kModified, .tv_nsec = 0}, {.tv_sec = kModified, .tv_nsec = 0}};
          ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << entry.name;
          break;
        }
      }
    }
  }

  // Sends `request` on a new connection and reads one response: its head,
  // and unless the request is HEAD the body that Content-Length announces.
  // A handler writes its lines, and the server its log entries, before the
  // answer leaves. Unless the answer closes the connection, a readiness
  // probe follows on it, whose answer must come next: so the answer carried
  // exactly the body it announced, and the connection stayed usable.
  Got ask(const std::string& request) {
    const bool bodyless = request.starts_with("HEAD ");
    auto complete = [bodyless](const std::string& received) {
      return bodyless ? received.find("\r\n\r\n") != std::string::npos
                      : Client::responseLength(received) != std::string::npos;
    };
    Got got;
    {
      CapturedStderr err;
      CapturedStdout out;
      Client client(server_->port());
      client.send(request);
      const std::string answer = client.readUntil(complete);
      got.output = out.text();
      got.log = warnings(err.text());
      got.answer = maskDate(answer);
      if (answer.find("\r\nConnection: close\r\n") == std::string::npos) {
        client.send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
        const size_t n = answer.size();
        got.probe = client.readUntil([n](const std::string& received) {
          return Client::responseLength(received.substr(n)) != std::string::npos;
        });
        got.probe.erase(0, n);
      }
    }
    return got;
  }

  // Plays every example of the table `name` (tests/examples/<name>.txt).
  void play(const std::string& name) {
    const testing_support::ExampleTable table = testing_support::loadExampleTable(name);
    ASSERT_NO_FATAL_FAILURE(makeFixture(table.fixture));
    for (const testing_support::Example& example : table.examples) {
      SCOPED_TRACE(example.where + " " + testing::PrintToString(example.request));
      const Got got = ask(example.request);
      EXPECT_EQ(got.answer, example.answer);
      std::string output = example.output;
      replaceAll(output, "<home>", home_);
      EXPECT_EQ(got.output, output);
      std::vector<std::string> log = example.log;
      for (std::string& entry : log) replaceAll(entry, "<static>", staticRoot().string());
      EXPECT_EQ(got.log, log);
      if (got.answer.find("\r\nConnection: close\r\n") == std::string::npos) {
        EXPECT_TRUE(got.probe.starts_with("HTTP/1.1 200 OK\r\n") &&
                    got.probe.ends_with("\r\n\r\nPDF Viewer Server is Ready."))
            << "after the answer: " << testing::PrintToString(got.probe);
      }
    }
  }

  CapturedStderr log_;  // the server log stays out of the test output
  std::string home_;
  std::string content_;
  std::unique_ptr<http::Server> server_;
};

TEST_F(ViewerTest, Endpoints) { play("endpoints"); }

TEST_F(ViewerTest, Routing) { play("routing"); }

TEST_F(ViewerTest, StaticFiles) { play("static_files"); }

}  // namespace
