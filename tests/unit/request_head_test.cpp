// The head reader over a table of raw heads, each read whole, one byte at a
// time and in random arrivals: every way of arriving gives the same answer.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/head_reader.h"
#include "tests/support/arrivals.h"

using namespace std::literals;

namespace {

using HeadStatus = http::ReadProgress::State;
using Headers = std::vector<std::pair<std::string, std::string>>;

// What a head parses to. A complete row is compared field by field; the
// defaults describe "GET / HTTP/1.1" with no headers.
struct HeadRow {
  // The bytes given to the parser in one call. They may run past the head, as with a body or a
  // second request, and only the head counts in consumed.
  std::string_view raw;
  // The expected state. For kFailed only reason is compared, and for kIncomplete nothing more; the
  // remaining fields matter only for kComplete.
  HeadStatus status = HeadStatus::kComplete;
  std::string_view reason = "";            // the exact reason of an error
  // The expected consumed count, set when raw runs past the head. "GET / HTTP/1.1\r\n\r\n" is 14
  // bytes of line plus 4 of line ends, so rows that append more bytes give 18.
  size_t length = std::string_view::npos;  // npos: all of raw
  std::string_view method = "GET";
  std::string_view target = "/";
  std::string_view protocol = "HTTP/1.1";
  // Host, Content-Type and User-Agent are read into fields of their own, so they never appear in
  // headers.
  std::string_view host = "";
  std::string_view contentType = "";
  std::string_view userAgent = "";
  // Names from every Trailer header, in arrival order, split at the commas of each value.
  std::vector<std::string> trailerNames = {};
  // All other headers, in arrival order and under canonical names, with duplicates kept. A
  // Connection value of exactly "close" is not among them.
  Headers headers = {};
  // Stays -1 when no Content-Length is given or when the body is chunked.
  int64_t contentLength = -1;
  bool chunked = false;
  // The expected closeFlag, which the protocol and the Connection headers decide.
  bool close = false;
  // An unfinished request line with a byte that no method has is refused as
  // soon as it shows, so the answer depends on whether the line end came
  // with it: such rows are read whole only.
  bool wholeOnly = false;
};

// Checks each row once against a single call of parseRequestHead. Then, unless the row is
// wholeOnly, it feeds the same bytes in three splittings through the arrivals harness and demands
// the single-arrival outcome. Rows of every status take the split check, so a failure or an
// incomplete head must not depend on where the bytes were cut either.
void checkRows(const std::vector<HeadRow>& rows) {
  // One record for all rows: every complete read starts it afresh.
  http::Request req;
  for (const HeadRow& row : rows) {
    SCOPED_TRACE(testing::PrintToString(std::string(row.raw)));
    const http::ReadProgress result = http::parseRequestHead(row.raw, req);
    // The failure message is printed only to explain a wrong state.
    EXPECT_EQ(result.state, row.status) << result.failure.message();
    // On a wrong state the field and arrival checks are skipped, since they would only repeat the
    // same failure.
    if (result.state != row.status) continue;
    if (row.status == HeadStatus::kFailed) {
      // Messages are compared exactly, so any change of wording must be made in the rows too.
      EXPECT_EQ(result.failure.message(), row.reason);
    }
    if (row.status == HeadStatus::kComplete) {
      // For rows with trailing bytes, only the head itself counts as consumed.
      EXPECT_EQ(result.consumed, row.length == std::string_view::npos ? row.raw.size() : row.length);
      EXPECT_EQ(req.method, row.method);
      EXPECT_EQ(req.target, row.target);
      EXPECT_EQ(req.protocol, row.protocol);
      EXPECT_EQ(req.host, row.host);
      EXPECT_EQ(req.contentType, row.contentType);
      EXPECT_EQ(req.userAgent, row.userAgent);
      // Copying into vectors lets gtest compare the names element by element with the row's
      // vector.
      EXPECT_EQ(std::vector<std::string>(req.trailerNames.begin(), req.trailerNames.end()), row.trailerNames);
      EXPECT_EQ(Headers(req.headers.begin(), req.headers.end()), row.headers);
      EXPECT_EQ(req.contentLength, row.contentLength);
      EXPECT_EQ(req.chunked, row.chunked);
      EXPECT_EQ(req.closeFlag, row.close);
    }
    if (row.wholeOnly) continue;
    // The single-arrival outcome is also taken through the harness, so every plan is compared in
    // the same HeadOutcome form. The same record req is reused for each.
    const arrivals::HeadOutcome whole = arrivals::readHead(row.raw, arrivals::whole(row.raw.size()), req);
    const size_t n = row.raw.size();
    for (const arrivals::Plan& plan :
         {arrivals::byteByByte(n), arrivals::randomCuts(n, n, 3), arrivals::randomCuts(n, n + 1, 8)}) {
      // Printing the plan shows which cut points led to a different outcome.
      SCOPED_TRACE(testing::PrintToString(plan));
      // Every way of cutting the bytes must give exactly the single-arrival outcome.
      EXPECT_EQ(arrivals::readHead(row.raw, plan, req), whole);
    }
  }
}

// Request line rows. Line ends may be CRLF or a bare LF, mixed freely, and consumed stops at the
// end of the head. The target is kept byte for byte, controls included. Only the exact "HTTP/1.1"
// reads as HTTP/1.1; any other third part starting with "HTTP/" reads as HTTP/1.0, even with more
// text after it.
TEST(ParseRequestHead, RequestLine) {
  // A complete line is malformed when it is empty, lacks its third part, separates its parts with
  // anything but single spaces, or has a third part not starting with the exact "HTTP/". An
  // unfinished line is refused early only for a non-token byte among its first 11 bytes before the
  // first space. So "ABCDEFGHIJ\x01" fails, while "ABCDEFGHIJK\x01" still waits.
  checkRows({
      {.raw = "GET / HTTP/1.1\r\n\r\n"},
      {.raw = "GET / HTTP/1.1\n\n"},
      {.raw = "GET / HTTP/1.1\r\n\n"},
      {.raw = "GET / HTTP/1.1\n\r\n"},
      {.raw = "GET / HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n", .length = 18},
      {.raw = "GET / HTTP/1.1\r\n\r\nxyz", .length = 18},
      {.raw = "POST /api/open?file=a%20b#x HTTP/1.1\r\n\r\n", .method = "POST", .target = "/api/open?file=a%20b#x"},
      {.raw = "get /x HTTP/1.1\r\n\r\n", .method = "get", .target = "/x"},
      {.raw = "M-SEARCH * HTTP/1.1\r\n\r\n", .method = "M-SEARCH", .target = "*"},
      {.raw = "GET http://h/ping HTTP/1.1\r\n\r\n", .target = "http://h/ping"},
      {.raw = "GET /a\x01z\x7f HTTP/1.1\r\n\r\n", .target = "/a\x01z\x7f"},
      // Once the line is complete its method is not examined.
      {.raw = "G\x01T / HTTP/1.1\r\n\r\n", .method = "G\x01T", .wholeOnly = true},
      // HTTP/1.0, and every other "HTTP/" protocol, which reads as HTTP/1.0;
      // such a request closes unless it asks to be kept alive.
      {.raw = "GET / HTTP/1.0\r\n\r\n", .protocol = "HTTP/1.0", .close = true},
      {.raw = "GET / HTTP/2.0\r\n\r\n", .protocol = "HTTP/1.0", .close = true},
      {.raw = "GET / HTTP/1.1 x\r\n\r\n", .protocol = "HTTP/1.0", .close = true},
      {.raw = "GET / HTTP/1.1 \r\n\r\n", .protocol = "HTTP/1.0", .close = true},
      {.raw = "GET / HTTP/\r\n\r\n", .protocol = "HTTP/1.0", .close = true},
      {.raw = "GET / HTTP/1.10\r\n\r\n", .protocol = "HTTP/1.0", .close = true},
      {.raw = "GET / HTTP/ 1.1\r\n\r\n", .protocol = "HTTP/1.0", .close = true},

      // Malformed lines, refused as soon as the line is complete.
      {.raw = "\r\n", .status = HeadStatus::kFailed, .reason = "malformed HTTP request"},
      {.raw = "\n", .status = HeadStatus::kFailed, .reason = "malformed HTTP request"},
      {.raw = "\r\nGET / HTTP/1.1\r\n\r\n", .status = HeadStatus::kFailed, .reason = "malformed HTTP request"},
      {.raw = "GET /ping\r\n", .status = HeadStatus::kFailed, .reason = "malformed HTTP request"},
      {.raw = "GET /ping\r\n\r\n", .status = HeadStatus::kFailed, .reason = "malformed HTTP request"},
      {.raw = "GET / \r\n\r\n", .status = HeadStatus::kFailed, .reason = "malformed HTTP request"},
      {.raw = "GET  / HTTP/1.1\r\n\r\n", .status = HeadStatus::kFailed, .reason = "malformed HTTP request"},
      {.raw = " / HTTP/1.1\r\n\r\n", .status = HeadStatus::kFailed, .reason = "malformed HTTP request"},
      {.raw = "GET / HTTP\r\n\r\n", .status = HeadStatus::kFailed, .reason = "malformed HTTP request"},
      {.raw = "GET / HTTP1.1\r\n\r\n", .status = HeadStatus::kFailed, .reason = "malformed HTTP request"},
      {.raw = "GET / http/1.1\r\n\r\n", .status = HeadStatus::kFailed, .reason = "malformed HTTP request"},
      {.raw = "GET / FTP/1.0\r\n\r\n", .status = HeadStatus::kFailed, .reason = "malformed HTTP request"},
      {.raw = "GET\t/\tHTTP/1.1\r\n\r\n", .status = HeadStatus::kFailed, .reason = "malformed HTTP request"},
      {.raw = "GET / HTTP/1.1\r\n", .status = HeadStatus::kIncomplete},

      // An unfinished line: its first 11 bytes up to the first blank must be
      // token characters.
      {.raw = "", .status = HeadStatus::kIncomplete},
      {.raw = "G", .status = HeadStatus::kIncomplete},
      {.raw = "GET", .status = HeadStatus::kIncomplete},
      {.raw = "GET /", .status = HeadStatus::kIncomplete},
      {.raw = "GET / HTTP/1.1\r", .status = HeadStatus::kIncomplete},
      {.raw = "!#$%&'*+-.^_`|~09azAZ", .status = HeadStatus::kIncomplete},
      {.raw = "GET /\x01\x7f", .status = HeadStatus::kIncomplete},
      {.raw = "ABCDEFGHIJK\x01", .status = HeadStatus::kIncomplete},
      {.raw = "ABCDEFGHIJ\x01", .status = HeadStatus::kFailed, .reason = "malformed HTTP request"},
      {.raw = "\x01", .status = HeadStatus::kFailed, .reason = "malformed HTTP request"},
      {.raw = "\r", .status = HeadStatus::kFailed, .reason = "malformed HTTP request"},
      {.raw = "GE\x7f", .status = HeadStatus::kFailed, .reason = "malformed HTTP request"},
      {.raw = "GET\t", .status = HeadStatus::kFailed, .reason = "malformed HTTP request"},
      {.raw = "GET(", .status = HeadStatus::kFailed, .reason = "malformed HTTP request"},
      {.raw = "\xc3\xa9", .status = HeadStatus::kFailed, .reason = "malformed HTTP request"},
  });
}

// Header line rows. The three own fields are found whatever the case of their names, and the last
// of a repeated Host wins. Other names take a canonical form: each letter at the start or after a
// "-" in upper case, the rest in lower case, so "x--y" becomes "X--Y" and "ACCEPT-encoding"
// becomes "Accept-Encoding".
TEST(ParseRequestHead, HeaderLines) {
  // A continuation joins the value before it with one space, and the join happens before the value
  // is checked, so "1" continued by " 2" fails as Content-Length. A continuation after an empty
  // value adds no space, and one of blanks only adds nothing. Error messages quote the bad key, or
  // the value with trailing spaces trimmed, using escapes such as \t, \r and \x7f. A line starting
  // with a blank but holding a colon is a bad key, not a continuation.
  checkRows({
      // Host, Content-Type and User-Agent have fields of their own, found
      // whatever the case of their names; other headers keep arrival order
      // under canonical names.
      {.raw = "GET / HTTP/1.1\r\nHost: example.com\r\nContent-Type: text/plain\r\nUser-Agent: curl/8\r\n"
              "Accept: */*\r\nX-B: 1\r\nX-A: 2\r\nX-B: 3\r\n\r\n",
       .host = "example.com",
       .contentType = "text/plain",
       .userAgent = "curl/8",
       .headers = {{"Accept", "*/*"}, {"X-B", "1"}, {"X-A", "2"}, {"X-B", "3"}}},
      {.raw = "GET / HTTP/1.1\nhOST: a\nCONTENT-type: b\nuser-agent: c\n\n",
       .host = "a",
       .contentType = "b",
       .userAgent = "c"},
      {.raw = "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", .host = "b"},
      {.raw = "GET / HTTP/1.1\r\nx-custom-header: 1\r\nACCEPT-encoding: gzip\r\nx--y: 2\r\n-a: 3\r\n"
              "If-None-Match: \"x\"\r\n\r\n",
       .headers = {{"X-Custom-Header", "1"},
                   {"Accept-Encoding", "gzip"},
                   {"X--Y", "2"},
                   {"-A", "3"},
                   {"If-None-Match", "\"x\""}}},

      // Values: spaces after the colon and at the end go, a TAB after the
      // colon stays, and so do TABs and bytes from 0x80 on inside.
      {.raw =
           "GET / HTTP/1.1\r\nA:v\r\nB:   v w   \r\nC:\r\nD:   \r\nE:\t v\r\nF: a\tb\t\r\nG: caf\xc3\xa9\xff\r\n\r\n",
       .headers =
           {{"A", "v"}, {"B", "v w"}, {"C", ""}, {"D", ""}, {"E", "\t v"}, {"F", "a\tb\t"}, {"G", "caf\xc3\xa9\xff"}}},
      {.raw = "GET / HTTP/1.1\r\nX: a:b: c\r\n\r\n", .headers = {{"X", "a:b: c"}}},

      // A line that begins with a blank and has no colon continues the value
      // before it, whichever header that was.
      {.raw = "GET / HTTP/1.1\r\nX: a\r\n b\r\n\tc\r\nY: d\r\n\r\n", .headers = {{"X", "a b c"}, {"Y", "d"}}},
      {.raw = "GET / HTTP/1.1\nX: a\n\t\tb\n\n", .headers = {{"X", "a \tb"}}},
      {.raw = "GET / HTTP/1.1\r\nX:\r\n b\r\n\r\n", .headers = {{"X", "b"}}},
      {.raw = "GET / HTTP/1.1\r\nX: a\r\n   \r\n\r\n", .headers = {{"X", "a"}}},
      {.raw = "GET / HTTP/1.1\r\nHost: a\r\n b\r\n\r\n", .host = "a b"},
      {.raw = "GET / HTTP/1.1\r\nX: 1\r\nHost: a\r\n b\r\nY: 2\r\n\r\n",
       .host = "a b",
       .headers = {{"X", "1"}, {"Y", "2"}}},
      {.raw = "GET / HTTP/1.1\r\nX: 1\r\nContent-Type: text/plain;\r\n\tcharset=utf-8\r\n\r\n",
       .contentType = "text/plain; charset=utf-8",
       .headers = {{"X", "1"}}},
      {.raw = "GET / HTTP/1.1\r\nX: 1\r\nUser-Agent: a\r\n b\r\n\r\n", .userAgent = "a b", .headers = {{"X", "1"}}},
      {.raw = "GET / HTTP/1.0\r\nConnection: x,\r\n keep-alive\r\n\r\n",
       .protocol = "HTTP/1.0",
       .headers = {{"Connection", "x, keep-alive"}}},
      {.raw = "GET / HTTP/1.1\r\nContent-Length: 1\r\n 2\r\n\r\n",
       .status = HeadStatus::kFailed,
       .reason = "non-numeric chars at the end of Content-Length"},

      // Trailer announces names.
      {.raw = "POST / HTTP/1.1\r\nTrailer: X-Sum\r\n\r\n", .method = "POST", .trailerNames = {"X-Sum"}},
      {.raw = "POST / HTTP/1.1\r\nTrailer: X-Sum, X-Other\r\ntrailer: Z\r\n\r\n",
       .method = "POST",
       .trailerNames = {"X-Sum", "X-Other", "Z"}},

      // Broken header lines.
      {.raw = "GET / HTTP/1.1\r\nX : v\r\n\r\n", .status = HeadStatus::kFailed, .reason = "invalid header key \"X \""},
      {.raw = "GET / HTTP/1.1\r\nX Y: v\r\n\r\n",
       .status = HeadStatus::kFailed,
       .reason = "invalid header key \"X Y\""},
      {.raw = "GET / HTTP/1.1\r\nX\t: v\r\n\r\n",
       .status = HeadStatus::kFailed,
       .reason = "invalid header key \"X\\t\""},
      {.raw = "GET / HTTP/1.1\r\n X: v\r\n\r\n", .status = HeadStatus::kFailed, .reason = "invalid header key \" X\""},
      {.raw = "GET / HTTP/1.1\r\nX: 1\r\n Y: v\r\n\r\n",
       .status = HeadStatus::kFailed,
       .reason = "invalid header key \" Y\""},
      {.raw = "GET / HTTP/1.1\r\nX: a\x7f\r\n\r\n",
       .status = HeadStatus::kFailed,
       .reason = "invalid header value \"a\\x7f\""},
      {.raw = "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n",
       .status = HeadStatus::kFailed,
       .reason = "invalid header value \"a\\rb\""},
      {.raw = "GET / HTTP/1.1\r\nX: a\r\r\n\r\n",
       .status = HeadStatus::kFailed,
       .reason = "invalid header value \"a\\r\""},
      {.raw = "GET / HTTP/1.1\r\nX: \x01  \r\n\r\n",
       .status = HeadStatus::kFailed,
       .reason = "invalid header value \"\\x01\""},
      {.raw = "GET / HTTP/1.1\r\nX: a\0b\r\n\r\n"sv,
       .status = HeadStatus::kFailed,
       .reason = "invalid header value \"a\\x00b\""},
      {.raw = "GET / HTTP/1.1\r\nHost: a\x7f\r\n\r\n",
       .status = HeadStatus::kFailed,
       .reason = "invalid header value \"a\\x7f\""},
      {.raw = "GET / HTTP/1.1\r\nX: a\r\n b\x7f\r\n\r\n",
       .status = HeadStatus::kFailed,
       .reason = "invalid header value \"a b\\x7f\""},
      {.raw = "GET / HTTP/1.1\r\nNoColon\r\nX: v\r\n\r\n",
       .status = HeadStatus::kFailed,
       .reason = "invalid header name"},
      {.raw = "GET / HTTP/1.1\r\n folded\r\nX: v\r\n\r\n",
       .status = HeadStatus::kFailed,
       .reason = "invalid header name"},
      {.raw = "GET / HTTP/1.1\r\nX: v\r\nNoColon\r\n\r\nGET / HTTP/1.1\r\nY: w\r\n\r\n",
       .status = HeadStatus::kFailed,
       .reason = "invalid header name"},
      // A line without a colon and no colon after it: more may be on its way.
      {.raw = "GET / HTTP/1.1\r\nNoColon\r\n\r\n", .status = HeadStatus::kIncomplete},
      {.raw = "GET / HTTP/1.1\r\nX: v\r\n folded\r\nNoColon\r\n\r\n", .status = HeadStatus::kIncomplete},

      // Nothing after the request line is examined before the empty line.
      {.raw = "GET / HTTP/1.1\r\nX Y: v\r\n", .status = HeadStatus::kIncomplete},
      {.raw = "GET / HTTP/1.1\r\nHost: h\r\n\r", .status = HeadStatus::kIncomplete},
      {.raw = "GET / HTTP/1.1\r\nHost: h", .status = HeadStatus::kIncomplete},
  });
}

// Body rows. Content-Length is plain decimal, with leading zeros and trailing spaces allowed, up
// to INT64_MAX. Every occurrence must parse, and the last one wins. The four messages tell apart
// an empty value, a bad first byte such as a sign or TAB, bytes after the digits, and a value
// above INT64_MAX.
TEST(ParseRequestHead, BodyLengthAndConnection) {
  // When the body is chunked, contentLength stays -1 in whichever order the two headers come, and
  // after Transfer-Encoding: chunked even a non-numeric Content-Length passes. On HTTP/1.1 the
  // last Connection header decides, so close followed by keep-alive leaves the request open. On
  // HTTP/1.0, keep-alive is found as a comma-separated element whatever its case and with blanks
  // around it, but not as part of a longer word.
  checkRows({
      {.raw = "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", .length = 38, .method = "POST", .contentLength = 5},
      {.raw = "POST / HTTP/1.1\r\ncontent-length: 0\r\n\r\n", .method = "POST", .contentLength = 0},
      {.raw = "POST / HTTP/1.1\r\nContent-Length: 007\r\n\r\n", .method = "POST", .contentLength = 7},
      {.raw = "POST / HTTP/1.1\r\nContent-Length: 9223372036854775807\r\n\r\n",
       .method = "POST",
       .contentLength = INT64_MAX},
      {.raw = "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 7\r\n\r\n",
       .method = "POST",
       .contentLength = 7},
      {.raw = "POST / HTTP/1.1\r\nContent-Length: 5  \r\n\r\n", .method = "POST", .contentLength = 5},

      // Any Transfer-Encoding but the exact "identity" makes the body
      // chunked, and a chunked body ignores Content-Length.
      {.raw = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", .method = "POST", .chunked = true},
      {.raw = "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", .method = "POST", .chunked = true},
      {.raw = "POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
       .method = "POST",
       .chunked = true},
      {.raw = "POST / HTTP/1.1\r\ntransfer-encoding: chunked\r\nContent-Length: x\r\n\r\n",
       .method = "POST",
       .chunked = true},
      {.raw = "POST / HTTP/1.1\r\nTransfer-Encoding: identity\r\nContent-Length: 5\r\n\r\n",
       .method = "POST",
       .contentLength = 5},
      {.raw = "POST / HTTP/1.1\r\nTransfer-Encoding: Identity\r\n\r\n", .method = "POST", .chunked = true},

      {.raw = "POST / HTTP/1.1\r\nContent-Length: \r\n\r\n", .status = HeadStatus::kFailed, .reason = "empty integer"},
      {.raw = "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
       .status = HeadStatus::kFailed,
       .reason = "unexpected first char found. Expecting 0-9"},
      {.raw = "POST / HTTP/1.1\r\nContent-Length: +1\r\n\r\n",
       .status = HeadStatus::kFailed,
       .reason = "unexpected first char found. Expecting 0-9"},
      {.raw = "POST / HTTP/1.1\r\nContent-Length:\t1\r\n\r\n",
       .status = HeadStatus::kFailed,
       .reason = "unexpected first char found. Expecting 0-9"},
      {.raw = "POST / HTTP/1.1\r\nContent-Length: 1a\r\n\r\n",
       .status = HeadStatus::kFailed,
       .reason = "non-numeric chars at the end of Content-Length"},
      {.raw = "POST / HTTP/1.1\r\nContent-Length: 1 2\r\n\r\n",
       .status = HeadStatus::kFailed,
       .reason = "non-numeric chars at the end of Content-Length"},
      {.raw = "POST / HTTP/1.1\r\nContent-Length: 9223372036854775808\r\n\r\n",
       .status = HeadStatus::kFailed,
       .reason = "too long int"},
      {.raw = "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n",
       .status = HeadStatus::kFailed,
       .reason = "too long int"},
      {.raw = "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: x\r\n\r\n",
       .status = HeadStatus::kFailed,
       .reason = "unexpected first char found. Expecting 0-9"},

      // Connection: only the exact value "close" closes; every other value
      // is stored, and an HTTP/1.0 request stays open only when the first
      // stored one names keep-alive.
      {.raw = "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", .close = true},
      {.raw = "GET / HTTP/1.1\r\nconnection: close\r\n\r\n", .close = true},
      {.raw = "GET / HTTP/1.1\r\nConnection: Close\r\n\r\n", .headers = {{"Connection", "Close"}}},
      {.raw = "GET / HTTP/1.1\r\nConnection: close, x\r\n\r\n", .headers = {{"Connection", "close, x"}}},
      {.raw = "GET / HTTP/1.1\r\nConnection: close\r\nConnection: keep-alive\r\n\r\n",
       .headers = {{"Connection", "keep-alive"}}},
      {.raw = "GET / HTTP/1.1\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n",
       .headers = {{"Connection", "keep-alive"}},
       .close = true},
      {.raw = "GET / HTTP/1.0\r\nConnection: close\r\n\r\n", .protocol = "HTTP/1.0", .close = true},
      {.raw = "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       .protocol = "HTTP/1.0",
       .headers = {{"Connection", "keep-alive"}}},
      {.raw = "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
       .protocol = "HTTP/1.0",
       .headers = {{"Connection", "Keep-Alive"}}},
      {.raw = "GET / HTTP/1.0\r\nconnection: Upgrade ,  KEEP-ALIVE  ,x\r\n\r\n",
       .protocol = "HTTP/1.0",
       .headers = {{"Connection", "Upgrade ,  KEEP-ALIVE  ,x"}}},
      {.raw = "GET / HTTP/2.0\r\nConnection: keep-alive\r\n\r\n",
       .protocol = "HTTP/1.0",
       .headers = {{"Connection", "keep-alive"}}},
      {.raw = "GET / HTTP/1.0\r\nConnection: keep-alives\r\n\r\n",
       .protocol = "HTTP/1.0",
       .headers = {{"Connection", "keep-alives"}},
       .close = true},
      {.raw = "GET / HTTP/1.0\r\nConnection: x\r\nConnection: keep-alive\r\n\r\n",
       .protocol = "HTTP/1.0",
       .headers = {{"Connection", "x"}, {"Connection", "keep-alive"}},
       .close = true},
      {.raw = "GET / HTTP/1.0\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n",
       .protocol = "HTTP/1.0",
       .headers = {{"Connection", "keep-alive"}},
       .close = true},
      {.raw = "GET / HTTP/1.0\r\nX-Connection: keep-alive\r\n\r\n",
       .protocol = "HTTP/1.0",
       .headers = {{"X-Connection", "keep-alive"}},
       .close = true},
  });
}

// header() finds a stored header whatever the case of the name asked for, and gives the first of
// two names that differ only in case. It returns an empty string for a missing header, so a
// missing header and an empty one look alike.
TEST(ParseRequestHead, HeaderLookupIgnoresCase) {
  http::Request req;
  const std::string_view raw = "POST / HTTP/1.1\r\nexpect: 100-continue\r\nX-A: 1\r\nx-a: 2\r\n\r\n";
  ASSERT_EQ(http::parseRequestHead(raw, req).state, HeadStatus::kComplete);
  EXPECT_EQ(req.header("Expect"), "100-continue");
  EXPECT_EQ(req.header("EXPECT"), "100-continue");
  EXPECT_EQ(req.header("X-A"), "1");
  EXPECT_EQ(req.header("Missing"), "");
  // isHttp11 holds here because the request line names exactly HTTP/1.1.
  EXPECT_TRUE(req.isHttp11());
}

// At most the first 1 MiB is examined: a head of exactly that size is
// complete, one byte more never completes.
TEST(ParseRequestHead, HeadSizeLimit) {
  // The start and end are fixed, so the 'a' filler between them is sized to make the head exactly
  // kMaxHeadBytes long.
  const std::string start = "GET / HTTP/1.1\r\nX: ";
  const std::string end = "\r\n\r\n";
  std::string raw = start + std::string(http::kMaxHeadBytes - start.size() - end.size(), 'a') + end;
  ASSERT_EQ(raw.size(), http::kMaxHeadBytes);
  http::Request req;
  http::ReadProgress result = http::parseRequestHead(raw, req);
  ASSERT_EQ(result.state, HeadStatus::kComplete);
  // Nothing follows the head, so consumed covers the whole limit.
  EXPECT_EQ(result.consumed, http::kMaxHeadBytes);
  // The value keeps the whole filler, since it has no blanks to trim.
  EXPECT_EQ(req.header("X").size(), http::kMaxHeadBytes - start.size() - end.size());

  // The same in small arrivals.
  const arrivals::HeadOutcome whole = arrivals::readHead(raw, arrivals::whole(raw.size()), req);
  // Random arrivals must give the same outcome as one arrival, even for a head this large.
  EXPECT_EQ(arrivals::readHead(raw, arrivals::randomCuts(raw.size(), 1, 4096), req), whole);

  raw.insert(start.size(), 1, 'a');  // not as a string: g++ 12 at -O3 warns falsely (-Wrestrict, its bug 105329)
  // One byte more puts the head's end past the examined part. The result is kIncomplete rather
  // than a failure, so the reader keeps waiting.
  EXPECT_EQ(http::parseRequestHead(raw, req).state, HeadStatus::kIncomplete);
  // Split arrivals of the oversized head must stay incomplete too.
  EXPECT_EQ(arrivals::readHead(raw, arrivals::randomCuts(raw.size(), 2, 4096), req).state, HeadStatus::kIncomplete);
}

}  // namespace
