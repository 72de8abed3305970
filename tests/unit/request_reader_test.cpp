// The serve loop's read step over a table of raw requests (heads, bodies,
// chunked framing, trailers, forms, interim answers, closes), each read
// whole, one byte at a time and in random arrivals: every way of arriving
// gives the same verdict.
#include "http/request_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tests/support/arrivals.h"

using namespace std::literals;

namespace {

using Outcome = arrivals::RequestOutcome;

struct Row {
  std::string raw;
  Outcome::Kind kind;
  int status = 0;                       // of a failure: the answer, or 0 for none
  std::string_view reason = "";         // of a failure
  std::string_view logText = "";        // of a failure, read whole; empty: the reason
  std::string body = "";                // of a complete request
  size_t consumed = std::string::npos;  // of a complete request; npos: all of raw
  bool closeAtEnd = false;              // the client closes after the bytes
  int interim = 0;                      // how often the interim answer is due
};

Row complete(std::string raw, std::string body = "", size_t consumed = std::string::npos) {
  return {std::move(raw), Outcome::kComplete, 0, "", "", std::move(body), consumed};
}
Row failed(std::string raw, int status, std::string_view reason, std::string_view logText = "") {
  return {std::move(raw), Outcome::kFailed, status, reason, logText};
}
Row waiting(std::string raw) { return {std::move(raw), Outcome::kWaiting}; }
Row ended(std::string raw) { return {std::move(raw), Outcome::kEnded}; }
// The same, with the interim answer due once the head is in.
Row withInterim(Row row) {
  row.interim = 1;
  return row;
}
// The same, and then the client closes.
Row thenClose(Row row) {
  row.closeAtEnd = true;
  return row;
}

const std::string kFormBody = "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--b--";
const std::string kForm = "POST /f HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                          std::to_string(kFormBody.size()) + "\r\n\r\n" + kFormBody;
const std::string kBrokenForm =
    "POST /f HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: 9\r\n\r\nno parts!";
const std::string kEncodedForm =
    "POST /f HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Encoding: gzip\r\n"
    "Content-Length: 9\r\n\r\nno parts!";
const std::string kCutForm = kForm.substr(0, kForm.size() - 10);
const std::string kChunked = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";

const Row kRows[] = {
    // Requests without a body; what follows belongs to the next request.
    complete("GET / HTTP/1.1\r\nHost: h\r\n\r\n"),
    complete("GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n", "", 19),
    complete("POST / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n", "", 19),

    // The interim answer is due for "Expect: 100-continue" exactly, before
    // the body is read, also when the body is then refused.
    withInterim(complete("GET / HTTP/1.1\r\nExpect: 100-continue\r\n\r\n")),
    complete("GET / HTTP/1.1\r\nExpect: 100-Continue\r\n\r\n"),
    withInterim(complete("POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello", "hello")),
    complete("POST / HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 5\r\n\r\nhello", "hello"),
    withInterim(failed("POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4194305\r\n\r\n", 413,
                       "body size exceeds the given limit")),

    // Bodies of declared length.
    complete("POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "hello"),
    complete("POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloGET / HTTP/1.1\r\n\r\n", "hello", 43),
    complete("POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n"),
    failed("POST / HTTP/1.1\r\nContent-Length: 4194305\r\n\r\n", 413, "body size exceeds the given limit"),
    waiting("POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhel"),

    // Chunked bodies.
    complete(kChunked + "5\r\nhello\r\n0\r\n\r\n", "hello"),
    complete(kChunked + "5\r\nhello\r\n0\r\nX: 1\r\n\r\nGET / HTTP/1.1\r\n\r\n", "hello", 68),
    failed(kChunked + "5;x\r\n", 400, "unexpected char ';' at the end of chunk size. Expected '\\r'"),
    failed(kChunked + "400001\r\n", 413, "body size exceeds the given limit"),
    failed(kChunked + "0\r\nX : 1\r\n\r\n", 400, "invalid trailer key \"X \""),
    waiting(kChunked + "1     \r\n"),

    // Forms are read as forms: a body that does not parse, or is cut short,
    // is answered. A form with a content encoding is plain bytes.
    complete(kForm, kFormBody),
    failed(kBrokenForm, 400, "cannot read multipart/form-data body: no boundary line before the end of the body"),
    complete(kEncodedForm, "no parts!"),
    thenClose(failed(kCutForm, 400, "cannot read multipart/form-data body: unexpected EOF")),

    // Malformed heads; the log line shows the bytes examined.
    failed("GET /ping\r\n\r\n", 400, "malformed HTTP request",
           "error when reading request headers: malformed HTTP request. Buffer size=13, contents: "
           "\"GET /ping\\r\\n\\r\\n\""),
    failed("\x01", 400, "malformed HTTP request",
           "error when reading request headers: malformed HTTP request. Buffer size=1, contents: \"\\x01\""),
    failed("GET / HTTP/1.1\r\nX-Some-Long-Header: 0123456789\r\nY : 1\r\n\r\n", 400, "invalid header key \"Y \"",
           "error when reading request headers: invalid header key \"Y \". Buffer size=57, contents: "
           "\"GET / HTTP/1.1\\r\\nX-So\"...\"123456789\\r\\nY : 1\\r\\n\\r\\n\""),
    waiting("GET / HTTP/1.1\r\nNoColon\r\n\r\n"),
    failed("GET / HTTP/1.1\r\nNoColon\r\n\r\nX: 1", 400, "invalid header name",
           "error when reading request headers: invalid header name. Buffer size=31, contents: "
           "\"GET / HTTP/1.1\\r\\nNoColon\\r\\n\\r\\nX: 1\""),
    failed("POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400, "unexpected first char found. Expecting 0-9",
           "error when reading request headers: unexpected first char found. Expecting 0-9. Buffer size=39, contents: "
           "\"POST / HTTP/1.1\\r\\nContent-Length: -1\\r\\n\\r\\n\""),

    // The client closes.
    thenClose(ended("")),
    thenClose(failed("GET / HT", 400, "error when reading request headers: EOF")),
    thenClose(failed("GET / HTTP/1.1\r\nNoColon\r\n\r\n", 400, "error when reading request headers: EOF")),
    thenClose(failed("POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhel", 0, "unexpected EOF when reading request")),
    thenClose(failed(kChunked + "5\r\nhel", 400, "unexpected EOF")),
    thenClose(complete(kChunked + "5\r\nhello\r\n0\r\n", "hello")),
    thenClose(complete(kChunked + "5\r\nhello\r\n0\r\nX: 1\r\n", "hello")),
    thenClose(failed(kChunked + "0\r\nX: 1", 400, "unexpected EOF")),
    thenClose(complete("GET / HTTP/1.1\r\n\r\n")),
};

void checkRow(const Row& row) {
  const std::string_view raw = row.raw;
  const bool closeAtEnd = row.closeAtEnd;
  const size_t n = raw.size();
  const Outcome whole = arrivals::readRequest(raw, arrivals::whole(n), closeAtEnd);
  EXPECT_EQ(whole.kind, row.kind);
  EXPECT_EQ(whole.status, row.status);
  EXPECT_EQ(whole.reason, row.reason);
  EXPECT_EQ(whole.logText, row.logText.empty() ? row.reason : row.logText);
  EXPECT_EQ(whole.interim, row.interim);
  if (row.kind == Outcome::kComplete) {
    EXPECT_EQ(whole.consumed, row.consumed == std::string::npos ? n : row.consumed);
    EXPECT_EQ(whole.body, row.body);
  }
  for (const arrivals::Plan& plan : {arrivals::byteByByte(n), arrivals::randomCuts(n, n, 3),
                                     arrivals::randomCuts(n, n + 1, 7), arrivals::randomCuts(n, n + 2, 20)}) {
    SCOPED_TRACE(testing::PrintToString(plan));
    const Outcome split = arrivals::readRequest(raw, plan, closeAtEnd);
    EXPECT_TRUE(split.sameVerdict(whole)) << split.reason << " / " << whole.reason;
  }
}

TEST(RequestReader, EveryArrivalGivesTheSameVerdict) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(testing::PrintToString(std::string(row.raw)) + (row.closeAtEnd ? " then a close" : ""));
    checkRow(row);
  }
}

// Every limit at its boundary: the largest accepted and the smallest refused.
TEST(RequestReader, Limits) {
  const std::string start = "POST / HTTP/1.1\r\nX: ";
  const std::string chunkedHead = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  auto headOf = [&](size_t size, std::string_view end) {
    return start + std::string(size - start.size() - end.size(), 'a') + std::string(end);
  };
  const std::string fullHead = headOf(http::kMaxHeadBytes, "\r\n\r\n");
  const std::string overHead = headOf(http::kMaxHeadBytes + 1, "\r\n\r\n");
  const std::string endlessFolding = "GET / HTTP/1.1\r\nX: a\r\n" + std::string(http::kMaxHeadBytes, ' ');
  const std::string fullBody =
      "POST / HTTP/1.1\r\nContent-Length: 4194304\r\n\r\n" + std::string(http::kMaxBodyBytes, 'b');
  const std::string endlessBlanks = chunkedHead + "1" + std::string(1 << 20, ' ');
  const std::string endlessTrailer = chunkedHead + "0\r\n" + std::string(http::ChunkedDecoder::kMaxTrailerBytes, 'x');
  std::string endlessTrailerLines = chunkedHead + "0\r\n";
  while (endlessTrailerLines.size() < chunkedHead.size() + (2 << 20)) endlessTrailerLines += "X-Trailer: 1\r\n";

  struct LimitRow {
    std::string_view name;
    const std::string& raw;
    Outcome::Kind kind;
    int status = 0;
    std::string_view reason = "";
  } rows[] = {
      {"head of exactly the limit", fullHead, Outcome::kComplete},
      {"head one byte over", overHead, Outcome::kFailed, 431, "header size exceeds the given limit"},
      {"header folded without end", endlessFolding, Outcome::kFailed, 431, "header size exceeds the given limit"},
      {"body of exactly the limit", fullBody, Outcome::kComplete},
      {"size line of endless blanks", endlessBlanks, Outcome::kFailed, 400, "too long chunk size line"},
      {"trailer line without end", endlessTrailer, Outcome::kFailed, 431, "trailer size exceeds the given limit"},
      {"trailer lines without end", endlessTrailerLines, Outcome::kFailed, 431, "trailer size exceeds the given limit"},
  };
  for (const LimitRow& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t n = row.raw.size();
    const Outcome whole = arrivals::readRequest(row.raw, arrivals::whole(n), false);
    EXPECT_EQ(whole.kind, row.kind);
    EXPECT_EQ(whole.status, row.status);
    EXPECT_EQ(whole.reason, row.reason);
    const Outcome split = arrivals::readRequest(row.raw, arrivals::randomCuts(n, n, n / 256 + 2), false);
    EXPECT_TRUE(split.sameVerdict(whole)) << split.reason;
  }
}

}  // namespace
