#include "http/chunked.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

using namespace std::literals;

namespace {

using Status = http::ChunkedResult::Status;

struct ChunkedRow {
  std::string_view encoded;
  Status status;
  size_t consumed = 0;      // when complete
  std::string_view body;    // when complete
  std::string_view reason;  // when an error
  size_t limit = http::kMaxBodyBytes;
};

ChunkedRow complete(std::string_view encoded, size_t consumed, std::string_view body,
                    size_t limit = http::kMaxBodyBytes) {
  return {encoded, Status::Complete, consumed, body, {}, limit};
}
ChunkedRow incomplete(std::string_view encoded) {
  return {encoded, Status::Incomplete, 0, {}, {}, http::kMaxBodyBytes};
}
ChunkedRow tooLarge(std::string_view encoded, size_t limit = http::kMaxBodyBytes) {
  return {encoded, Status::TooLarge, 0, {}, {}, limit};
}
// An empty reason accepts any reason text.
ChunkedRow error(std::string_view encoded, std::string_view reason = {}) {
  return {encoded, Status::Error, 0, {}, reason, http::kMaxBodyBytes};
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
    complete("0\r\nX-Checksum: 1\r\nY: 2\r\n\r\n", 26, ""),

    // Not all there yet.
    incomplete(""),
    incomplete("5"),
    incomplete("5 "),
    incomplete("5\r"),
    incomplete("5\r\n"),
    incomplete("5\r\nhel"),
    incomplete("5\r\nhello"),
    incomplete("5\r\nhello\r"),
    incomplete("5\r\nhello\r\n"),
    incomplete("0\r\n"),
    incomplete("0\r\n\r"),
    incomplete("0\r\nX: 1\r\n"),

    // Size lines.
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

    // A malformed trailer line.
    error("0\r\nno colon here\r\n\r\n"),

    // The running total against the limit, before the chunk's data arrive.
    complete("a\r\n0123456789\r\n0\r\n\r\n", 20, "0123456789", 10),
    tooLarge("b\r\n", 10),
    tooLarge("5\r\nhello\r\n6\r\n", 10),
    incomplete("400000\r\n"),
    tooLarge("400001\r\n"),
    incomplete("3fffff\r\n"),
    tooLarge("fffffffffffffff\r\n"),
};

TEST(DecodeChunked, FramesSizesDataAndTrailers) {
  std::string body = "left over from an earlier call";
  for (const ChunkedRow& row : kChunked) {
    SCOPED_TRACE(testing::PrintToString(std::string(row.encoded)));
    // Each call decodes from the start into the same string.
    const http::ChunkedResult result = http::decodeChunked(row.encoded, row.limit, body);
    EXPECT_EQ(result.status, row.status);
    if (row.status == Status::Complete) {
      EXPECT_EQ(result.consumed, row.consumed);
      EXPECT_EQ(body, row.body);
    }
    if (!row.reason.empty()) {
      EXPECT_EQ(result.reason, row.reason);
    }
    if (row.status == Status::Error) {
      EXPECT_FALSE(result.reason.empty());
    }
  }
}

TEST(DecodeChunked, TotalOfExactlyTheLimitIsAccepted) {
  std::string encoded =
      "200000\r\n" + std::string(0x200000, 'a') + "\r\n200000\r\n" + std::string(0x200000, 'b') + "\r\n0\r\n\r\n";
  std::string body;
  http::ChunkedResult result = http::decodeChunked(encoded, http::kMaxBodyBytes, body);
  EXPECT_EQ(result.status, Status::Complete);
  EXPECT_EQ(result.consumed, encoded.size());
  EXPECT_EQ(body.size(), http::kMaxBodyBytes);

  encoded.insert(encoded.size() - 5, "1\r\nc\r\n");
  EXPECT_EQ(http::decodeChunked(encoded, http::kMaxBodyBytes, body).status, Status::TooLarge);
}

}  // namespace
