/*
 * Checks how an http::Response is framed into a status line and header block by appendHead, which
 * codes reasonPhrase names, how setHeader stores and interprets calls, and that reset returns a
 * response to its defaults. Head rows are turned into responses by make, framed with a fixed date,
 * and compared as exact strings; sendsBody is checked on the same response. SetHeader rows replay
 * a list of calls on a fresh response and compare the stored header list and close flag.
 */
#include "http/response.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// A fixed date handed to appendHead, so each expected head can spell its Date line out exactly.
constexpr std::string_view kDate = "Sun, 06 Nov 1994 08:49:37 GMT";

// A stream that yields no bytes; the head tests use only the length passed to setStream, never the
// stream's content.
class EmptyStream : public http::BodyStream {
 public:
  // Returns 0 for any buffer, size or offset, so a read ends at once.
  long read(char*, size_t, int64_t) const override { return 0; }
};

using Headers = std::vector<std::pair<std::string_view, std::string_view>>;

// A response as a handler leaves it, and the head that it is framed into.
struct HeadRow {
  std::string_view name = "";
  // A row with status 0 still expects "200 OK" in the head.
  int status = 200;
  // Left empty, the rows expect text/plain; charset=utf-8 for a nonempty body of bytes (or an
  // unknown code like 299), and no Content-Type when the body is empty.
  std::string_view contentType = "";
  std::string_view body = "";
  Headers headers = {};       // set in order through setHeader
  int64_t streamLength = -1;  // -1: a body of bytes
  // As for HEAD: a body of bytes keeps the Content-Length of GET, an empty body loses both length
  // and type, and sendsBody turns false.
  bool skipBody = false;
  bool closeFlag = false;
  std::string_view contentEncoding = "";
  // An empty token drops the Server line, as the 304 row shows.
  std::string_view serverToken = "tok";
  std::string_view head = "";
  // The expected result of http::sendsBody for the built response.
  bool sendsBody = false;
};

// Applies fields in a fixed order: headers go through setHeader first, then the stream, then the
// flags, so a row's closeFlag is set after any Connection header and cannot be cleared by it.
http::Response make(const HeadRow& row) {
  http::Response r;
  r.status = row.status;
  r.contentType = row.contentType;
  r.body = row.body;
  for (const auto& [name, value] : row.headers) r.setHeader(name, value);
  // Only a nonnegative length calls setStream; -1 leaves the response with a body of bytes.
  if (row.streamLength >= 0) r.setStream(std::make_shared<EmptyStream>(), row.streamLength);
  r.skipBody = row.skipBody;
  // The flag is only ever set here, never cleared, so false means whatever setHeader left.
  if (row.closeFlag) r.closeFlag = true;
  r.contentEncoding = row.contentEncoding;
  r.serverToken = row.serverToken;
  return r;
}

// The heads show the line order Server, Date, Content-Type, Content-Encoding, Content-Length, then
// the stored headers in setHeader order, with Connection: close always last even when set between
// other headers. Codes 1xx, 204 and 304 get no length or type, even with a body or a stream.
const HeadRow kHeads[] = {
    {.name = "plain text answer",
     .contentType = "text/plain; charset=utf-8",
     .body = "PDF Viewer Server is Ready.",
     .head = "HTTP/1.1 200 OK\r\nServer: tok\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
             "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 27\r\n\r\n",
     .sendsBody = true},
    {.name = "status 0 and no type: 200 with the default type",
     .status = 0,
     .body = "%PDF",
     .head = "HTTP/1.1 200 OK\r\nServer: tok\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
             "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 4\r\n\r\n",
     .sendsBody = true},
    {.name = "empty body without type: length 0, no type",
     .status = 0,
     .head = "HTTP/1.1 200 OK\r\nServer: tok\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 0\r\n\r\n"},
    {.name = "empty body with a type set",
     .contentType = "application/json",
     .head = "HTTP/1.1 200 OK\r\nServer: tok\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
             "Content-Type: application/json\r\nContent-Length: 0\r\n\r\n"},
    {.name = "redirect kept alive for HTTP/1.0",
     .status = 302,
     .headers = {{"Location", "/index.html"}, {"Connection", "keep-alive"}},
     .head = "HTTP/1.1 302 Found\r\nServer: tok\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 0\r\n"
             "Location: /index.html\r\nConnection: keep-alive\r\n\r\n"},
    {.name = "error answer that closes",
     .status = 400,
     .contentType = "text/plain; charset=utf-8",
     .body = "Error when parsing request",
     .closeFlag = true,
     .head = "HTTP/1.1 400 Bad Request\r\nServer: tok\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
             "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 26\r\nConnection: close\r\n\r\n",
     .sendsBody = true},
    {.name = "close after the ordinary headers",
     .status = 404,
     .contentType = "text/plain",
     .body = "Not Found",
     .headers = {{"X-A", "1"}, {"Connection", "close"}, {"X-B", "2"}},
     .head = "HTTP/1.1 404 Not Found\r\nServer: tok\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
             "Content-Type: text/plain\r\nContent-Length: 9\r\nX-A: 1\r\nX-B: 2\r\nConnection: close\r\n\r\n",
     .sendsBody = true},
    {.name = "content encoding between type and length",
     .contentType = "text/css",
     .body = "abc",
     .contentEncoding = "gzip",
     .head = "HTTP/1.1 200 OK\r\nServer: tok\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
             "Content-Type: text/css\r\nContent-Encoding: gzip\r\nContent-Length: 3\r\n\r\n",
     .sendsBody = true},
    {.name = "HEAD with a body of bytes: the head of GET, no body",
     .status = 404,
     .contentType = "text/plain",
     .body = "Not Found",
     .skipBody = true,
     .head = "HTTP/1.1 404 Not Found\r\nServer: tok\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
             "Content-Type: text/plain\r\nContent-Length: 9\r\n\r\n"},
    {.name = "HEAD with an empty body: no length and no type",
     .skipBody = true,
     .head = "HTTP/1.1 200 OK\r\nServer: tok\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"},
    {.name = "HEAD with a stream: its length, no body",
     .contentType = "application/pdf",
     .headers = {{"Last-Modified", "Sat, 05 Nov 1994 08:49:37 GMT"}},
     .streamLength = 812,
     .skipBody = true,
     .head = "HTTP/1.1 200 OK\r\nServer: tok\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
             "Content-Type: application/pdf\r\nContent-Length: 812\r\nLast-Modified: Sat, 05 Nov 1994 08:49:37 "
             "GMT\r\n\r\n"},
    {.name = "GET with a stream",
     .contentType = "application/pdf",
     .streamLength = 8193,
     .head = "HTTP/1.1 200 OK\r\nServer: tok\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
             "Content-Type: application/pdf\r\nContent-Length: 8193\r\n\r\n",
     .sendsBody = true},
    {.name = "GET with an empty stream and no type",
     .streamLength = 0,
     .head = "HTTP/1.1 200 OK\r\nServer: tok\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 0\r\n\r\n"},
    {.name = "304 cleared completely: no Server, no length, no type",
     .status = 304,
     .serverToken = "",
     .head = "HTTP/1.1 304 Not Modified\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"},
    {.name = "304 with a body: still no length",
     .status = 304,
     .body = "x",
     .headers = {{"Last-Modified", "Sat, 05 Nov 1994 08:49:37 GMT"}},
     .head = "HTTP/1.1 304 Not Modified\r\nServer: tok\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
             "Last-Modified: Sat, 05 Nov 1994 08:49:37 GMT\r\n\r\n"},
    {.name = "204 with a body",
     .status = 204,
     .body = "x",
     .head = "HTTP/1.1 204 No Content\r\nServer: tok\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"},
    {.name = "1xx",
     .status = 101,
     .head = "HTTP/1.1 101 Switching Protocols\r\nServer: tok\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"},
    {.name = "1xx with a stream",
     .status = 100,
     .streamLength = 5,
     .head = "HTTP/1.1 100 Continue\r\nServer: tok\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"},
    {.name = "a code outside the table",
     .status = 299,
     .body = "x",
     .head = "HTTP/1.1 299 Unknown Status Code\r\nServer: tok\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
             "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 1\r\n\r\n",
     .sendsBody = true},
};

TEST(AppendHead, WritesHeadersInOrder) {
  for (const HeadRow& row : kHeads) {
    SCOPED_TRACE(std::string(row.name));
    const http::Response r = make(row);
    // The buffer starts nonempty so the check shows appendHead appends after existing text instead
    // of overwriting it.
    std::string out = "before|";
    http::appendHead(out, r, kDate);
    EXPECT_EQ(out, "before|" + std::string(row.head));
    EXPECT_EQ(http::sendsBody(r), row.sendsBody);
  }
}

TEST(ReasonPhrase, TableOfCodes) {
  const struct {
    int code;
    std::string_view phrase;
  } rows[] = {
      {100, "Continue"},
      {200, "OK"},
      {302, "Found"},
      {304, "Not Modified"},
      {400, "Bad Request"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {413, "Request Entity Too Large"},
      {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"},
      {414, "Request URI Too Long"},
      {416, "Requested Range Not Satisfiable"},
      {418, "I'm a teapot"},
      {226, "IM Used"},
      {308, "Permanent Redirect"},
      {511, "Network Authentication Required"},
  };
  // Spot checks mixing common codes with rarer ones from the same table.
  for (const auto& row : rows) EXPECT_EQ(http::reasonPhrase(row.code), row.phrase) << row.code;

  // Exactly these codes have a phrase of their own.
  const std::set<int> known = {100, 101, 102, 200, 201, 202, 203, 204, 205, 206, 207, 208, 226, 300, 301,
                               302, 303, 304, 305, 307, 308, 400, 401, 402, 403, 404, 405, 406, 407, 408,
                               409, 410, 411, 412, 413, 414, 415, 416, 417, 418, 422, 423, 424, 426, 428,
                               429, 431, 451, 500, 501, 502, 503, 504, 505, 506, 507, 508, 510, 511};
  // Sweeps -1 through 999 so every code outside the known set, including negatives and 0, must
  // give the fallback phrase; for example 299 gives "Unknown Status Code", matching the 299 head
  // row.
  for (int code = -1; code < 1000; ++code) {
    // strcmp compares text, since reasonPhrase returns a C string.
    const bool unknown = std::strcmp(http::reasonPhrase(code), "Unknown Status Code") == 0;
    EXPECT_EQ(unknown, !known.contains(code)) << code;
  }
}

struct SetHeaderRow {
  std::string_view name = "";
  // setHeader calls replayed in order on a fresh response.
  std::vector<std::pair<std::string_view, std::string_view>> calls;
  // The stored name and value list expected after the calls.
  std::vector<std::pair<std::string, std::string>> headers;
  // No default, so each row must state the expected flag.
  bool closeFlag;
};

// Rules shown: a repeated name is replaced where it first stood (X, Y, X=3 gives X=3, Y=2); names
// otherwise match by case, but Date and Connection match in any case; Date is dropped; Connection
// with exactly "close" sets the flag without storing, while any other value is stored and clears
// the flag.
const SetHeaderRow kSetHeaders[] = {
    {"a new name is appended", {{"Location", "/a"}, {"X", "1"}}, {{"Location", "/a"}, {"X", "1"}}, false},
    {"the same name is replaced in place", {{"X", "1"}, {"Y", "2"}, {"X", "3"}}, {{"X", "3"}, {"Y", "2"}}, false},
    {"names that differ in case are different",
     {{"location", "a"}, {"Location", "b"}},
     {{"location", "a"}, {"Location", "b"}},
     false},
    {"Date is ignored", {{"Date", "x"}, {"date", "y"}, {"X", "1"}}, {{"X", "1"}}, false},
    {"Connection close sets the flag only", {{"Connection", "close"}}, {}, true},
    {"another Connection value is stored and clears the flag",
     {{"Connection", "close"}, {"Connection", "keep-alive"}},
     {{"Connection", "keep-alive"}},
     false},
    {"close is compared case-sensitively", {{"Connection", "Close"}}, {{"Connection", "Close"}}, false},
    {"the Connection name ignores case", {{"connection", "close"}}, {}, true},
};

TEST(SetHeader, StoresReplacesAndInterprets) {
  for (const SetHeaderRow& row : kSetHeaders) {
    SCOPED_TRACE(std::string(row.name));
    http::Response r;
    for (const auto& [name, value] : row.calls) r.setHeader(name, value);
    EXPECT_EQ(r.headers, row.headers);
    EXPECT_EQ(r.closeFlag, row.closeFlag);
  }
}

TEST(Response, ResetClearsEverything) {
  // Every field differs from its default, so any field reset leaves alone would show in the head
  // or the checks below.
  http::Response r = make({.status = 404,
                           .contentType = "text/plain",
                           .headers = {{"X", "1"}},
                           .streamLength = 3,
                           .skipBody = true,
                           .closeFlag = true,
                           .contentEncoding = "gzip"});
  r.reset();
  std::string out;
  http::appendHead(out, r, kDate);
  // Status 200 with no Server, type, encoding or Connection line, and Content-Length 0, which also
  // shows skipBody was cleared, since a HEAD with an empty body drops the length.
  EXPECT_EQ(out, "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 0\r\n\r\n");
  EXPECT_FALSE(r.skipBody);
  // Checked directly because an empty stream and an empty body both frame as Content-Length 0.
  EXPECT_FALSE(r.streamed);
}

}  // namespace
