// The chunked-body decoder over a table of encoded bodies, each decoded
// whole, one byte at a time and in random arrivals: every way of arriving
// gives the same answer.
#include "http/chunked.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tests/support/arrivals.h"

using namespace std::literals;

namespace {

using State = http::ReadProgress::State;

struct ChunkedRow {
  std::string_view encoded;
  State state;
  size_t consumed = 0;      // when complete
  std::string_view body;    // when complete
  std::string_view reason;  // when failed
  size_t limit = http::kMaxBodyBytes;
  bool mayEnd = false;  // when incomplete: a close here ends the body
};

ChunkedRow complete(std::string_view encoded, size_t consumed, std::string_view body,
                    size_t limit = http::kMaxBodyBytes) {
  return {encoded, State::kComplete, consumed, body, {}, limit};
}
ChunkedRow incomplete(std::string_view encoded, bool mayEnd = false) {
  return {encoded, State::kIncomplete, 0, {}, {}, http::kMaxBodyBytes, mayEnd};
}
ChunkedRow tooLarge(std::string_view encoded, size_t limit = http::kMaxBodyBytes) {
  return {encoded, State::kFailed, 0, {}, "body size exceeds the given limit", limit};
}
ChunkedRow error(std::string_view encoded, std::string_view reason) {
  return {encoded, State::kFailed, 0, {}, reason, http::kMaxBodyBytes};
}

const ChunkedRow kChunked[] = {
    // Complete bodies; bytes after the last empty line are not consumed.
    complete("0\r\n\r\n", 5, ""),
    complete("5\r\nhello\r\n0\r\n\r\n", 15, "hello"),
    complete("5\r\nhello\r\n6\r\n world\r\n0\r\n\r\nGET / HTTP/1.1\r\n", 26, "hello world"),
    complete("A\r\n0123456789\r\na\r\nabcdefghij\r\n0\r\n\r\n", 35, "0123456789abcdefghij"),
    complete("5  \r\nhello\r\n0 \r\n\r\n", 18, "hello"),
    complete("4\r\n\r\n\r\n\r\n0\r\n\r\n", 14, "\r\n\r\n"),
    complete("3\r\na\0b\r\n0\r\n\r\n"sv, 13, "a\0b"sv),
    complete("000000000000005\r\nhello\r\n0\r\n\r\n", 29, "hello"),
    complete("0\r\n\n", 4, ""),

    // Not all there yet. A close is accepted right after the last chunk and
    // after whole trailer lines only.
    incomplete(""),
    incomplete("5"),
    incomplete("5 "),
    incomplete("5\r"),
    incomplete("5\r\n"),
    incomplete("5\r\nhel"),
    incomplete("5\r\nhello"),
    incomplete("5\r\nhello\r"),
    incomplete("5\r\nhelloX"),  // the verdict on a chunk's end waits for both bytes
    incomplete("5\r\nhello\r\n"),
    incomplete("0\r\n", true),
    incomplete("0\r\n\r"),
    incomplete("0\r\nX: 1"),
    incomplete("0\r\nX: 1\r\n", true),

    // Size lines: hexadecimal digits, blanks, CR LF.
    error("\r\n", "empty hex number"),
    error("x\r\n", "empty hex number"),
    error(" 5\r\n", "empty hex number"),
    error("-1\r\n", "empty hex number"),
    error("1234567890abcdef\r\n", "too large hex number"),
    error("0000000000000005\r\n", "too large hex number"),
    error("5;ext=1\r\nhello\r\n0\r\n\r\n", "unexpected char ';' at the end of chunk size. Expected '\\r'"),
    error("5\nhello\r\n", "unexpected char '\\n' at the end of chunk size. Expected '\\r'"),
    error("5 x\r\n", "unexpected char 'x' at the end of chunk size. Expected '\\r'"),
    error("5\t\r\n", "unexpected char '\\t' at the end of chunk size. Expected '\\r'"),
    error("5\"\r\n", "unexpected char '\"' at the end of chunk size. Expected '\\r'"),
    error("5\rx", "unexpected char 'x' at the end of chunk size. Expected '\\n'"),
    error("5\r\r\n", "unexpected char '\\r' at the end of chunk size. Expected '\\n'"),

    // Chunk data must be followed by CR LF.
    error("5\r\nhelloXY", "cannot find crlf at the end of chunk"),
    error("5\r\nhello\n0\r\n\r\n", "cannot find crlf at the end of chunk"),
    error("5\r\nhello!\r\n0\r\n\r\n", "cannot find crlf at the end of chunk"),
    error("5\r\nhello\r\r", "cannot find crlf at the end of chunk"),

    // Trailer lines are header lines: a name without blanks, a colon, a
    // value of text bytes; a line that begins with a blank continues the one
    // before it.
    complete("0\r\nX-Checksum: 1\r\nY: 2\r\n\r\n", 26, ""),
    complete("0\r\nX:\r\nY:  a\tb  \r\n\n", 19, ""),
    complete("0\r\nX: a\r\n b\r\n\tc\r\n\r\n", 19, ""),
    complete("0\r\nX: caf\xc3\xa9\r\n\r\n", 15, ""),
    error("0\r\nno colon here\r\n\r\n", "invalid trailer line"),
    error("0\r\n folded\r\n\r\n", "invalid trailer line"),
    error("0\r\nX : a\r\n\r\n", "invalid trailer key \"X \""),
    error("0\r\nX\tY: a\r\n\r\n", "invalid trailer key \"X\\tY\""),
    error("0\r\nX: 1\r\n Y: 2\r\n\r\n", "invalid trailer key \" Y\""),
    error("0\r\nX: a\x7f\r\n\r\n", "invalid trailer value \"a\\x7f\""),
    error("0\r\nX: a\rb\r\n\r\n", "invalid trailer value \"a\\rb\""),
    error("0\r\nX: a\r\n b\x01\r\n\r\n", "invalid trailer value \"b\\x01\""),

    // The running total against the limit, before the chunk's data arrive.
    complete("a\r\n0123456789\r\n0\r\n\r\n", 20, "0123456789", 10),
    tooLarge("b\r\n", 10),
    tooLarge("5\r\nhello\r\n6\r\n", 10),
    incomplete("400000\r\n"),
    tooLarge("400001\r\n"),
    incomplete("3fffff\r\n"),
    tooLarge("fffffffffffffff\r\n"),
};

TEST(ChunkedDecoder, FramesSizesDataAndTrailers) {
  for (const ChunkedRow& row : kChunked) {
    SCOPED_TRACE(testing::PrintToString(std::string(row.encoded)));
    const size_t n = row.encoded.size();
    const arrivals::ChunkedOutcome whole = arrivals::decodeChunked(row.encoded, arrivals::whole(n), row.limit);
    EXPECT_EQ(whole.state, row.state) << whole.reason;
    EXPECT_EQ(whole.reason, row.reason);
    if (row.state == State::kComplete) {
      EXPECT_EQ(whole.consumed, row.consumed);
      EXPECT_EQ(whole.body, row.body);
    }
    EXPECT_EQ(whole.mayEnd, row.mayEnd);
    for (const arrivals::Plan& plan : {arrivals::byteByByte(n), arrivals::randomCuts(n, n, 4)}) {
      SCOPED_TRACE(testing::PrintToString(plan));
      EXPECT_EQ(arrivals::decodeChunked(row.encoded, plan, row.limit), whole);
    }
  }
}

// Limits at their exact boundaries, whole and in small arrivals.
TEST(ChunkedDecoder, Limits) {
  const std::string twoMiB(0x200000, 'a');
  const std::string fourMiB = "200000\r\n" + twoMiB + "\r\n200000\r\n" + twoMiB + "\r\n0\r\n\r\n";
  std::string overBody = fourMiB;
  overBody.insert(overBody.size() - 5, "1\r\nc\r\n");

  // Strings here are built by appending, and a character is inserted as a
  // count of one: g++ 12 at -O3 warns falsely (-Wrestrict, its bug 105329) on
  // a string inserted into another.
  const std::string sizeLine =
      std::string("5").append(http::ChunkedDecoder::kMaxSizeLine - 1, ' ') + "\r\nhello\r\n0\r\n\r\n";
  const std::string overSizeLine = std::string("5").append(http::ChunkedDecoder::kMaxSizeLine, ' ') + "\r\n";

  // A trailer section of exactly the limit, closing empty line included.
  const std::string trailerStart = "0\r\nX: ";
  const std::string trailer = trailerStart +
                              std::string(http::ChunkedDecoder::kMaxTrailerBytes - (trailerStart.size() - 3) - 4, 'v') +
                              "\r\n\r\n";
  std::string overTrailer = trailer;
  overTrailer.insert(trailerStart.size(), 1, 'v');
  const std::string endlessTrailer = "0\r\n" + std::string(http::ChunkedDecoder::kMaxTrailerBytes, 'x');

  struct Row {
    std::string_view name;
    const std::string& encoded;
    State state;
    std::string_view reason = "";
  } rows[] = {
      {"body of exactly the limit", fourMiB, State::kComplete},
      {"body one byte over", overBody, State::kFailed, "body size exceeds the given limit"},
      {"size line of the longest length", sizeLine, State::kComplete},
      {"size line one blank longer", overSizeLine, State::kFailed, "too long chunk size line"},
      {"trailer of exactly the limit", trailer, State::kComplete},
      {"trailer one byte over", overTrailer, State::kFailed, "trailer size exceeds the given limit"},
      {"trailer line without end", endlessTrailer, State::kFailed, "trailer size exceeds the given limit"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t n = row.encoded.size();
    const arrivals::ChunkedOutcome whole = arrivals::decodeChunked(row.encoded, arrivals::whole(n));
    EXPECT_EQ(whole.state, row.state);
    EXPECT_EQ(whole.reason, row.reason);
    if (row.state == State::kComplete) {
      EXPECT_EQ(whole.consumed, n);
    }
    EXPECT_EQ(arrivals::decodeChunked(row.encoded, arrivals::randomCuts(n, n, n / 256 + 2)), whole);
  }
}

}  // namespace
