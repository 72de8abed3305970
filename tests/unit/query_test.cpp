#include "http/query.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

using namespace std::literals;

namespace {

struct DecodeRow {
  std::string_view part;
  std::string_view decoded;
};

// Decoding of one key or value.
const DecodeRow kDecoded[] = {
    {"", ""},
    {"a.pdf", "a.pdf"},
    {"docs/a%20b.pdf", "docs/a b.pdf"},
    {"docs/a+b.pdf", "docs/a b.pdf"},
    {"a+b%2Bc.pdf", "a b+c.pdf"},
    {"+", " "},
    {"++", "  "},
    {"%E6%8A%A5%e5%91%8a.pdf", "\xe6\x8a\xa5\xe5\x91\x8a.pdf"},
    {"%aB%Ab", "\xab\xab"},
    {"%00", "\0"sv},
    {"a%0Ab", "a\nb"},
    {"%ff%80", "\xff\x80"},
    {"\xe6\x96\x87", "\xe6\x96\x87"},
    {"a;b", "a;b"},
    // A "%" with fewer than two bytes after it ends the decoding: it and
    // the byte after it are copied, a "+" in that position included.
    {"a%4", "a%4"},
    {"a%", "a%"},
    {"%", "%"},
    {"a%+", "a%+"},
    {"+%+", " %+"},
    // A "%" before two bytes that are not both hex digits stays, and the
    // byte after it is decoded on its own.
    {"100%.pdf", "100%.pdf"},
    {"%%41", "%A"},
    {"%+1", "% 1"},
    {"%zz", "%zz"},
    {"%g1", "%g1"},
    {"%1g", "%1g"},
    {"%%%", "%%%"},
    {"%%+", "%%+"},
    // A decoded byte starts no escape.
    {"%2541", "%41"},
    {"%252B", "%2B"},
};

TEST(DecodeQueryPart, DecodesEscapesAndPlus) {
  for (const DecodeRow& row : kDecoded) {
    SCOPED_TRACE(testing::PrintToString(std::string(row.part)));
    EXPECT_EQ(http::decodeQueryPart(row.part), row.decoded);
  }
}

struct ParseRow {
  std::string_view query;
  http::QueryArgs args;
};

// Splitting at "&" and "=", decoding, and dropping pairs that are empty.
const ParseRow kParsed[] = {
    {"", {}},
    {"file=a.pdf", {{"file", "a.pdf"}}},
    {"file=a.pdf&file=b.pdf", {{"file", "a.pdf"}, {"file", "b.pdf"}}},
    {"file", {{"file", ""}}},
    {"file=", {{"file", ""}}},
    {"file&file=a.pdf", {{"file", ""}, {"file", "a.pdf"}}},
    {"x=1&&fil%65=a=b.pdf&", {{"x", "1"}, {"file", "a=b.pdf"}}},
    {"&", {}},
    {"&&=&", {}},
    {"=", {}},
    {"=v", {{"", "v"}}},
    {"%3D=%26", {{"=", "&"}}},
    {"a;b=c", {{"a;b", "c"}}},
    {"a+b=c+d", {{"a b", "c d"}}},
    {"+=", {{" ", ""}}},
    {"k=%00", {{"k", "\0"s}}},
};

TEST(ParseQuery, SplitsAndDecodesPairsInOrder) {
  for (const ParseRow& row : kParsed) {
    SCOPED_TRACE(testing::PrintToString(std::string(row.query)));
    EXPECT_EQ(http::parseQuery(row.query), row.args);
  }
}

TEST(QueryValue, TakesTheFirstExactKey) {
  const http::QueryArgs args = {{"File", "upper"}, {"file", ""}, {"file", "second"}, {"x", "1"}};
  const struct {
    std::string_view key;
    std::string_view value;
  } rows[] = {{"file", ""}, {"File", "upper"}, {"x", "1"}, {"FILE", ""}, {"y", ""}, {"", ""}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.key));
    EXPECT_EQ(http::queryValue(args, row.key), row.value);
  }
}

struct EscapeRow {
  std::string_view in;
  std::string_view escaped;
};

const EscapeRow kEscaped[] = {
    {"", ""},
    {"azAZ09-._~", "azAZ09-._~"},
    {" ", "+"},
    {"/", "%2F"},
    {"%", "%25"},
    {"+", "%2B"},
    {"?#&=", "%3F%23%26%3D"},
    {"!'()*", "%21%27%28%29%2A"},
    {"\0"sv, "%00"},
    {"\x7f\x1f", "%7F%1F"},
    {"\xe6\x8a\xa5", "%E6%8A%A5"},
    {"\xff", "%FF"},
    {":;,@$[]\\^`{|}\"<>", "%3A%3B%2C%40%24%5B%5D%5C%5E%60%7B%7C%7D%22%3C%3E"},
    {"/api/read/docs/a b.pdf", "%2Fapi%2Fread%2Fdocs%2Fa+b.pdf"},
};

TEST(QueryEscape, EscapesEveryByteButUnreserved) {
  for (const EscapeRow& row : kEscaped) {
    SCOPED_TRACE(testing::PrintToString(std::string(row.in)));
    EXPECT_EQ(http::queryEscape(row.in), row.escaped);
  }
}

}  // namespace
