// The service as the process builds it (buildViewerServer), started
// in-process on a free port with its own home and static roots: raw requests
// go in, and each row names the whole response (status line, every header in
// order, body) and every line the handlers write to standard output.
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
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"
#include "test_client.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing_support::CapturedStderr;
using testing_support::CapturedStdout;
using testing_support::Client;

// The one place that knows how the server reports a failure to listen.
void startOrFail(http::Server& server) {
  const base::Status started = server.start();
  ASSERT_TRUE(started.ok()) << started.message();
}

// Requests and their expected answers. In an expected response "<date>"
// stands for the Date value, which must have the IMF-fixdate shape; in
// expected output "<home>" stands for the home root.

std::string get(std::string_view target) { return "GET "s.append(target) + " HTTP/1.1\r\nHost: x\r\n\r\n"; }
std::string head(std::string_view target) { return "HEAD "s.append(target) + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

// Server and Date open every answer but those that replace the whole response.
const std::string kStart = "Server: folio\r\nDate: <date>\r\n";

const std::string kPing =
    "HTTP/1.1 200 OK\r\n" + kStart +
    "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 27\r\n\r\nPDF Viewer Server is Ready.";
const std::string kRoot = "HTTP/1.1 302 Found\r\n" + kStart + "Content-Length: 0\r\nLocation: /index.html\r\n\r\n";
const std::string kNoFile = "HTTP/1.1 400 Bad Request\r\n" + kStart +
                            "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 24\r\n\r\n"
                            "url query(file) is empty";
const std::string kNoPath = "HTTP/1.1 400 Bad Request\r\n" + kStart +
                            "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 13\r\n\r\npath is empty";
const std::string kReadFailed = "HTTP/1.1 500 Internal Server Error\r\n" + kStart +
                                "Content-Type: application/json; charset=utf-8\r\nContent-Length: 29\r\n\r\n"
                                R"({"message":"read file error"})";
const std::string kNotFound =
    "HTTP/1.1 404 Not Found\r\n" + kStart + "Content-Type: text/plain\r\nContent-Length: 9\r\n\r\nNot Found";
const std::string kNoHost = "HTTP/1.1 400 Bad Request\r\n" + kStart +
                            "Content-Type: text/plain\r\nContent-Length: 28\r\n\r\nmissing required Host header";

// The static files' error answers replace the whole response: no Server.
const std::string kCannotOpen =
    "HTTP/1.1 404 Not Found\r\nDate: <date>\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 26\r\n\r\nCannot open requested path";
const std::string kDirectory =
    "HTTP/1.1 403 Forbidden\r\nDate: <date>\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 28\r\n\r\nDirectory index is forbidden";
const std::string kNulInPath =
    "HTTP/1.1 400 Bad Request\r\nDate: <date>\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 17\r\n\r\nAre you a hacker?";
const std::string kNotModified = "HTTP/1.1 304 Not Modified\r\nDate: <date>\r\n\r\n";

// The head of a response alone, as a HEAD request gets it.
std::string headOf(const std::string& response) { return response.substr(0, response.find("\r\n\r\n") + 4); }

std::string redirectTo(std::string_view location) {
  return "HTTP/1.1 302 Found\r\n" + kStart + "Content-Length: 0\r\nLocation: " + std::string(location) + "\r\n\r\n";
}

// A document's bytes, with the default content type whatever the file holds.
std::string document(std::string_view bytes) {
  return "HTTP/1.1 200 OK\r\n" + kStart +
         "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(bytes.size()) + "\r\n\r\n" +
         std::string(bytes);
}

// Every static file's modification time: Tue, 04 Mar 2025 09:05:07 GMT.
constexpr time_t kModified = 1741079107;

std::string staticFile(std::string_view type, std::string_view bytes) {
  return "HTTP/1.1 200 OK\r\n" + kStart + "Content-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(bytes.size()) +
         "\r\nLast-Modified: Tue, 04 Mar 2025 09:05:07 GMT\r\n\r\n" + std::string(bytes);
}
std::string staticText(std::string_view bytes) { return staticFile("text/plain; charset=utf-8", bytes); }
std::string staticHtml(std::string_view bytes) { return staticFile("text/html; charset=utf-8", bytes); }

// The home root's documents.
const std::string kPdf = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n\0\xff docs/a.pdf"s;
const std::string kAPdf = "%PDF-1.7 a.pdf";

// The static root's files. Some have the names of routes, so that an answer
// from the static files shows which file was served.
const std::string kIndex = "<!DOCTYPE html><title>start</title>";
const std::string kViewer = "<!DOCTYPE html><title>viewer</title>";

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

struct Row {
  std::string request;   // the bytes sent on a new connection
  std::string response;  // everything received
  std::string output;    // everything the handlers wrote to standard output
};

class ViewerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = makeTempDir("viewer-home");
    content_ = makeTempDir("viewer-content");
    const std::filesystem::path home = home_;
    writeFile(home / "docs/a.pdf", kPdf);
    writeFile(home / "a.pdf", kAPdf);
    writeFile(home / "a+b.pdf", "a+b.pdf");
    writeFile(home / "a/b.pdf", "a/b.pdf");
    writeFile(home / "a?b.pdf", "a?b.pdf");
    writeFile(home / "100%.pdf", "100%.pdf");
    writeFile(home / "\xe6\x96\x87.pdf", "\xe6\x96\x87.pdf");
    writeFile(home / "empty.pdf", "");
    std::filesystem::create_symlink("a.pdf", home / "link.pdf");
    std::filesystem::create_symlink("nowhere.pdf", home / "dangling.pdf");

    const std::filesystem::path root = std::filesystem::path(content_) / "static";
    const std::pair<const char*, std::string> files[] = {
        {"index.html", kIndex},
        {"web/viewer.html", kViewer},
        {"ping", "static ping"},
        {"pingx", "static pingx"},
        {"api/open", "static api/open"},
        {"api/read", "static api/read"},
        {"api/x", "static api/x"},
        {"api/a.pdf", "%PDF-1.4 static api/a.pdf"},
        {"etc", "static etc"},
        {"API/open", "static API/open"},
        {":x", "static :x"},
    };
    for (const auto& [name, bytes] : files) {
      writeFile(root / name, bytes);
      const timespec times[2] = {{.tv_sec = kModified, .tv_nsec = 0}, {.tv_sec = kModified, .tv_nsec = 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, (root / name).c_str(), times, 0), 0) << name;
    }

    ViewerConfig config;
    config.http.port = 0;
    config.http.readWait = 300ms;
    config.http.idleWait = 300ms;
    config.http.stopLimit = 1s;
    config.http.ioThreads = 2;
    config.http.fileThreads = 2;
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

  // Sends `request` on a new connection and reads one response: its head,
  // and unless the request is HEAD the body that Content-Length announces.
  // What the handlers wrote to standard output meanwhile is in `output`;
  // a handler writes its lines before it answers.
  Row ask(const std::string& request) {
    const bool bodyless = request.starts_with("HEAD ");
    auto complete = [bodyless](const std::string& received) {
      return bodyless ? received.find("\r\n\r\n") != std::string::npos
                      : Client::responseLength(received) != std::string::npos;
    };
    Row got{.request = request, .response = "", .output = ""};
    {
      CapturedStdout out;
      Client client(server_->port());
      client.send(request);
      got.response = maskDate(client.readUntil(complete));
      got.output = out.text();
    }
    return got;
  }

  void expectRows(std::span<const Row> rows) {
    for (const Row& row : rows) {
      SCOPED_TRACE(testing::PrintToString(row.request));
      const Row got = ask(row.request);
      EXPECT_EQ(got.response, row.response);
      std::string output = row.output;
      replaceAll(output, "<home>", home_);
      EXPECT_EQ(got.output, output);
    }
  }

  CapturedStderr log_;  // the server log stays out of the test output
  std::string home_;
  std::string content_;
  std::unique_ptr<http::Server> server_;
};

TEST_F(ViewerTest, PingAndRootAnswerWithoutOutput) {
  const Row rows[] = {
      {get("/ping"), kPing, ""},
      {get("/ping?ready=1"), kPing, ""},
      {get("//ping"), kPing, ""},
      {get("/./ping"), kPing, ""},
      {get("/%70ing"), kPing, ""},
      {"GET /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", kPing, ""},
      {get("/"), kRoot, ""},
      {get("/?file=a.pdf"), kRoot, ""},
      {get("/x/.."), kRoot, ""},
      // Over HTTP/1.0 the connection closes unless the request keeps it.
      {"GET /ping HTTP/1.0\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + kStart +
           "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 27\r\nConnection: close\r\n\r\n"
           "PDF Viewer Server is Ready.",
       ""},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
       "HTTP/1.1 302 Found\r\n" + kStart +
           "Content-Length: 0\r\nLocation: /index.html\r\nConnection: keep-alive\r\n\r\n",
       ""},
      // Not these handlers: the static files.
      {head("/ping"), headOf(staticText("static ping")), ""},
      {get("/ping/"), staticText("static ping"), ""},
      {head("/"), headOf(kDirectory), ""},
  };
  expectRows(rows);
}

TEST_F(ViewerTest, OpenRedirectsToTheViewerWithTheEscapedReadUrl) {
  const Row rows[] = {
      {get("/api/open?file=docs/a%20b.pdf"), redirectTo("/web/viewer.html?file=%2Fapi%2Fread%2Fdocs%2Fa+b.pdf"),
       "收到网盘调用： docs/a b.pdf\n"},
      {get("/api/open?file=docs/a+b.pdf"), redirectTo("/web/viewer.html?file=%2Fapi%2Fread%2Fdocs%2Fa+b.pdf"),
       "收到网盘调用： docs/a b.pdf\n"},
      {get("/api/open?file=a+b%2Bc.pdf"), redirectTo("/web/viewer.html?file=%2Fapi%2Fread%2Fa+b%2Bc.pdf"),
       "收到网盘调用： a b+c.pdf\n"},
      {get("/api/open?file=%E6%8A%A5%e5%91%8a.pdf"),
       redirectTo("/web/viewer.html?file=%2Fapi%2Fread%2F%E6%8A%A5%E5%91%8A.pdf"), "收到网盘调用： 报告.pdf\n"},
      {get("/api/open?file=/docs/a.pdf"), redirectTo("/web/viewer.html?file=%2Fapi%2Fread%2F%2Fdocs%2Fa.pdf"),
       "收到网盘调用： /docs/a.pdf\n"},
      {get("/api/open?file=100%.pdf"), redirectTo("/web/viewer.html?file=%2Fapi%2Fread%2F100%25.pdf"),
       "收到网盘调用： 100%.pdf\n"},
      {get("/api/open?file=a%4"), redirectTo("/web/viewer.html?file=%2Fapi%2Fread%2Fa%254"), "收到网盘调用： a%4\n"},
      {get("/api/open?file=a.pdf&file=b.pdf"), redirectTo("/web/viewer.html?file=%2Fapi%2Fread%2Fa.pdf"),
       "收到网盘调用： a.pdf\n"},
      {get("/api/open?x=1&&fil%65=a=b.pdf&"), redirectTo("/web/viewer.html?file=%2Fapi%2Fread%2Fa%3Db.pdf"),
       "收到网盘调用： a=b.pdf\n"},
      {get("/api/open?file=a.pdf#page=2"), redirectTo("/web/viewer.html?file=%2Fapi%2Fread%2Fa.pdf"),
       "收到网盘调用： a.pdf\n"},
      {get("/api/open?file=+"), redirectTo("/web/viewer.html?file=%2Fapi%2Fread%2F+"), "收到网盘调用：  \n"},
      {get("/api/open?file=a&b.pdf"), redirectTo("/web/viewer.html?file=%2Fapi%2Fread%2Fa"), "收到网盘调用： a\n"},
      {get("/api/open?file=a%3F%23%26%3Db"), redirectTo("/web/viewer.html?file=%2Fapi%2Fread%2Fa%3F%23%26%3Db"),
       "收到网盘调用： a?#&=b\n"},
      {get("/api/open?file=a%0Ab"), redirectTo("/web/viewer.html?file=%2Fapi%2Fread%2Fa%0Ab"), "收到网盘调用： a\nb\n"},
      {get("/api/open?file=%00"), redirectTo("/web/viewer.html?file=%2Fapi%2Fread%2F%00"), "收到网盘调用： \0\n"s},
      {get("/api//open?file=a.pdf"), redirectTo("/web/viewer.html?file=%2Fapi%2Fread%2Fa.pdf"),
       "收到网盘调用： a.pdf\n"},
      // The Location stays relative whatever host the request names.
      {"GET /api/open?file=a.pdf HTTP/1.1\r\nHost: other.example:8080\r\n\r\n",
       redirectTo("/web/viewer.html?file=%2Fapi%2Fread%2Fa.pdf"), "收到网盘调用： a.pdf\n"},
      // No value: the line, then 400.
      {get("/api/open"), kNoFile, "收到网盘调用： \n"},
      {get("/api/open?file="), kNoFile, "收到网盘调用： \n"},
      {get("/api/open?file"), kNoFile, "收到网盘调用： \n"},
      {get("/api/open?File=a.pdf"), kNoFile, "收到网盘调用： \n"},
      {get("/api/open?file&file=a.pdf"), kNoFile, "收到网盘调用： \n"},
      {get("/api/open#x?file=a.pdf"), kNoFile, "收到网盘调用： \n"},
  };
  expectRows(rows);
}

TEST_F(ViewerTest, ReadAnswersWithTheDocumentOrTheFailure) {
  const std::string longName(300, 'x');
  const Row rows[] = {
      {get("/api/read/docs/a.pdf"), document(kPdf), "收到请求，读取文件： docs/a.pdf\n"},
      {get("/api/read/a.pdf"), document(kAPdf), "收到请求，读取文件： a.pdf\n"},
      {get("/api/read/a.pdf?download=1"), document(kAPdf), "收到请求，读取文件： a.pdf\n"},
      {"GET /api/read/a.pdf HTTP/1.1\r\nHost: x\r\nRange: bytes=0-3\r\n"
       "If-Modified-Since: Tue, 04 Mar 2125 09:05:07 GMT\r\n\r\n",
       document(kAPdf), "收到请求，读取文件： a.pdf\n"},
      {get("/api/read/empty.pdf"), "HTTP/1.1 200 OK\r\n" + kStart + "Content-Length: 0\r\n\r\n",
       "收到请求，读取文件： empty.pdf\n"},
      {get("/api/read/link.pdf"), document(kAPdf), "收到请求，读取文件： link.pdf\n"},
      // The path as routing decodes and normalises it.
      {get("/api/read/a+b.pdf"), document("a+b.pdf"), "收到请求，读取文件： a+b.pdf\n"},
      {get("/api/read/a%2Bb.pdf"), document("a+b.pdf"), "收到请求，读取文件： a+b.pdf\n"},
      {get("/api/read/a%2Fb.pdf"), document("a/b.pdf"), "收到请求，读取文件： a/b.pdf\n"},
      {get("/api/read/a%3Fb.pdf"), document("a?b.pdf"), "收到请求，读取文件： a?b.pdf\n"},
      {get("/api/read/100%.pdf"), document("100%.pdf"), "收到请求，读取文件： 100%.pdf\n"},
      {get("/api/read/%E6%96%87.pdf"), document("文.pdf"), "收到请求，读取文件： 文.pdf\n"},
      {get("/api/read//docs///a.pdf"), document(kPdf), "收到请求，读取文件： docs/a.pdf\n"},
      {get("/api/read/docs/./a.pdf"), document(kPdf), "收到请求，读取文件： docs/a.pdf\n"},
      {get("/api/read/docs/x/../a.pdf"), document(kPdf), "收到请求，读取文件： docs/a.pdf\n"},
      // A trailing "/" is cleaned away from the file's name.
      {get("/api/read/a.pdf/"), document(kAPdf), "收到请求，读取文件： a.pdf/\n"},
      // No path: the line, then 400.
      {get("/api/read/"), kNoPath, "收到请求，读取文件： \n"},
      {get("/api/read/./"), kNoPath, "收到请求，读取文件： \n"},
      {get("/api/read/a/.."), kNoPath, "收到请求，读取文件： \n"},
      // A failed read: a second line with the joined name and the error.
      {get("/api/read/docs/b%20c.pdf"), kReadFailed,
       "收到请求，读取文件： docs/b c.pdf\n"
       "读取文件失败： <home>/docs/b c.pdf open <home>/docs/b c.pdf: no such file or directory\n"},
      {get("/api/read/dangling.pdf"), kReadFailed,
       "收到请求，读取文件： dangling.pdf\n"
       "读取文件失败： <home>/dangling.pdf open <home>/dangling.pdf: no such file or directory\n"},
      {get("/api/read/a%23b"), kReadFailed,
       "收到请求，读取文件： a#b\n读取文件失败： <home>/a#b open <home>/a#b: no such file or directory\n"},
      {get("/api/read/a%2"), kReadFailed,
       "收到请求，读取文件： a%2\n读取文件失败： <home>/a%2 open <home>/a%2: no such file or directory\n"},
      {get("/api/read/a%zz"), kReadFailed,
       "收到请求，读取文件： a%zz\n读取文件失败： <home>/a%zz open <home>/a%zz: no such file or directory\n"},
      {get("/api/read/%2541"), kReadFailed,
       "收到请求，读取文件： %41\n读取文件失败： <home>/%41 open <home>/%41: no such file or directory\n"},
      {get("/api/read/a/b/."), kReadFailed,
       "收到请求，读取文件： a/b/.\n读取文件失败： <home>/a/b open <home>/a/b: no such file or directory\n"},
      {get("/api/read/a.pdf/x"), kReadFailed,
       "收到请求，读取文件： a.pdf/x\n读取文件失败： <home>/a.pdf/x open <home>/a.pdf/x: not a directory\n"},
      {get("/api/read/a%00b"), kReadFailed,
       "收到请求，读取文件： a\0b\n读取文件失败： <home>/a\0b open <home>/a\0b: invalid argument\n"s},
      {get("/api/read/" + longName), kReadFailed,
       "收到请求，读取文件： " + longName + "\n读取文件失败： <home>/" + longName + " open <home>/" + longName +
           ": file name too long\n"},
      {get("/api/read/docs"), kReadFailed,
       "收到请求，读取文件： docs\n读取文件失败： <home>/docs read <home>/docs: is a directory\n"},
      {get("/api/read/docs/"), kReadFailed,
       "收到请求，读取文件： docs/\n读取文件失败： <home>/docs read <home>/docs: is a directory\n"},
      {get("/api/read/a#b"), kReadFailed,
       "收到请求，读取文件： a\n读取文件失败： <home>/a read <home>/a: is a directory\n"},
      {get("/api/read/a/b/.."), kReadFailed,
       "收到请求，读取文件： a/\n读取文件失败： <home>/a read <home>/a: is a directory\n"},
      {get("/api/read/."), kReadFailed, "收到请求，读取文件： .\n读取文件失败： <home> read <home>: is a directory\n"},
  };
  expectRows(rows);
}

TEST_F(ViewerTest, StaticFilesAnswerFromTheStaticRoot) {
  const std::string index = staticHtml(kIndex);
  const Row rows[] = {
      {get("/index.html"), index, ""},
      {head("/index.html"), headOf(index), ""},
      {get("/web/viewer.html?file=%2Fapi%2Fread%2Fa.pdf"), staticHtml(kViewer), ""},
      {get("/web/viewer.html/"), staticHtml(kViewer), ""},
      {"GET /index.html HTTP/1.1\r\nHost: x\r\nRange: bytes=0-3\r\n\r\n", index, ""},
      // Not modified since the file's time, to the second.
      {"GET /index.html HTTP/1.1\r\nHost: x\r\nIf-Modified-Since: Tue, 04 Mar 2025 09:05:07 GMT\r\n\r\n", kNotModified,
       ""},
      {"HEAD /index.html HTTP/1.1\r\nHost: x\r\nIf-Modified-Since: Tue, 04 Mar 2025 09:05:08 GMT\r\n\r\n", kNotModified,
       ""},
      {"GET /index.html HTTP/1.1\r\nHost: x\r\nIf-Modified-Since: Tue, 04 Mar 2025 09:05:06 GMT\r\n\r\n", index, ""},
      {get("/missing.js"), kCannotOpen, ""},
      {head("/missing.js"), headOf(kCannotOpen), ""},
      {get("/index.html/x"), kCannotOpen, ""},
      {get("/web"), kDirectory, ""},
      {get("/web/"), kDirectory, ""},
      {head("/web/"), headOf(kDirectory), ""},
      {get("/a%00b"), kNulInPath, ""},
  };
  expectRows(rows);
}

// How each method and path is routed: GET to the four handlers or the static
// files, HEAD always to the static files, every other method to 404.
TEST_F(ViewerTest, RoutesByMethodAndNormalisedPath) {
  // The static files that an answer names.
  const std::string ping = staticText("static ping");
  const std::string apiOpen = staticText("static api/open");
  const std::string apiRead = staticText("static api/read");
  const std::string apiPdf = staticFile("application/pdf", "%PDF-1.4 static api/a.pdf");
  const std::string index = staticHtml(kIndex);
  const std::string viewer = staticHtml(kViewer);
  const struct {
    std::string target;
    std::string getResponse;
    std::string getOutput;
    std::string headResponse;
  } rows[] = {
      {"/", kRoot, "", headOf(kDirectory)},
      {"/ping", kPing, "", headOf(ping)},
      {"/ping/", ping, "", headOf(ping)},
      {"/pingx", staticText("static pingx"), "", headOf(staticText("static pingx"))},
      {"/api", kDirectory, "", headOf(kDirectory)},
      {"/api/", kDirectory, "", headOf(kDirectory)},
      {"/api/open", kNoFile, "收到网盘调用： \n", headOf(apiOpen)},
      {"/api/open/", apiOpen, "", headOf(apiOpen)},
      {"/api/open?file=a.pdf", redirectTo("/web/viewer.html?file=%2Fapi%2Fread%2Fa.pdf"), "收到网盘调用： a.pdf\n",
       headOf(apiOpen)},
      {"/api/read", apiRead, "", headOf(apiRead)},
      {"/api/read/", kNoPath, "收到请求，读取文件： \n", headOf(apiRead)},
      {"/api/read/a/b.pdf", document("a/b.pdf"), "收到请求，读取文件： a/b.pdf\n", headOf(kCannotOpen)},
      {"/api/read/..%2f..%2fetc", staticText("static etc"), "", headOf(staticText("static etc"))},
      {"/api/read/%2e%2e/x", staticText("static api/x"), "", headOf(staticText("static api/x"))},
      {"/api/read/../a.pdf", apiPdf, "", headOf(apiPdf)},
      {"/api/read/..", kDirectory, "", headOf(kDirectory)},
      {"/index.html", index, "", headOf(index)},
      {"/web/viewer.html?file=%2Fapi%2Fread%2Fa.pdf", viewer, "", headOf(viewer)},
      {"//ping", kPing, "", headOf(ping)},
      {"/./ping", kPing, "", headOf(ping)},
      {"/%70ing", kPing, "", headOf(ping)},
      {"/api//open", kNoFile, "收到网盘调用： \n", headOf(apiOpen)},
      {"/API/open", staticText("static API/open"), "", headOf(staticText("static API/open"))},
      {"/.", kDirectory, "", headOf(kDirectory)},
      {"/..", kRoot, "", headOf(kDirectory)},
      {"/x/..", kRoot, "", headOf(kDirectory)},
      {"ping", kPing, "", headOf(ping)},
      {":x", staticText("static :x"), "", headOf(staticText("static :x"))},
  };
  std::vector<Row> requests;
  for (const auto& row : rows) {
    requests.push_back({get(row.target), row.getResponse, row.getOutput});
    requests.push_back({head(row.target), row.headResponse, ""});
    for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "get", "head"})
      requests.push_back({std::string(method) + " " + row.target + " HTTP/1.1\r\nHost: x\r\n\r\n", kNotFound, ""});
  }
  expectRows(requests);
}

// HTTP/1.1 requests that name no host are refused before routing, whatever
// their method (but CONNECT) and path; no handler runs for them.
TEST_F(ViewerTest, RefusesRequestsThatNameNoHost) {
  const Row rows[] = {
      {"GET /ping HTTP/1.1\r\n\r\n", kNoHost, ""},
      {"GET /ping HTTP/1.1\r\nHost: \r\n\r\n", kNoHost, ""},
      {"GET /ping HTTP/1.1\r\nHost: user@\r\n\r\n", kNoHost, ""},
      {"GET /api/open?file=a.pdf HTTP/1.1\r\n\r\n", kNoHost, ""},
      {"GET /api/read/a.pdf HTTP/1.1\r\n\r\n", kNoHost, ""},
      {"GET /index.html HTTP/1.1\r\n\r\n", kNoHost, ""},
      {"POST /ping HTTP/1.1\r\n\r\n", kNoHost, ""},
      {"HEAD / HTTP/1.1\r\n\r\n", headOf(kNoHost), ""},
      {"GET http:///ping HTTP/1.1\r\nHost: x\r\n\r\n", kNoHost, ""},
      {"GET /ping\x01 HTTP/1.1\r\nHost: x\r\n\r\n", kNoHost, ""},
      {"GET :x HTTP/1.1\r\n\r\n", kNoHost, ""},
      // An absolute target names its host; HTTP/1.0 needs none; CONNECT is
      // routed and finds no route.
      {"GET http://example.com/ping HTTP/1.1\r\n\r\n", kPing, ""},
      {"GET /api/open?file=a.pdf HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.1 302 Found\r\n" + kStart +
           "Content-Length: 0\r\nLocation: /web/viewer.html?file=%2Fapi%2Fread%2Fa.pdf\r\nConnection: "
           "keep-alive\r\n\r\n",
       "收到网盘调用： a.pdf\n"},
      {"CONNECT example.com:443 HTTP/1.1\r\n\r\n", kNotFound, ""},
  };
  expectRows(rows);
}

}  // namespace
