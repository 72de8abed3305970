#include "http/target.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

using namespace std::literals;

namespace {

struct TargetRow {
  std::string_view target;
  std::string_view hostHeader;
  std::string_view host;
  std::string_view rawPath;
  std::string_view path;
  std::string_view query;
  std::string_view fragment;
  bool schemeMissing = false;
};

// How a request target and Host header value split into host, path, query
// and fragment.
const TargetRow kTargets[] = {
    // Origin form: the Host header names the host, letters lower-cased and
    // everything up to the first "@" removed.
    {"/ping", "example.com", "example.com", "/ping", "/ping", "", ""},
    {"/ping", "User@Example.COM:8080", "example.com:8080", "/ping", "/ping", "", ""},
    {"/ping", "a@b@Host", "b@host", "/ping", "/ping", "", ""},
    {"/ping", "user@", "", "/ping", "/ping", "", ""},
    {"/ping", "", "", "/ping", "/ping", "", ""},
    {"ping", "h", "h", "ping", "/ping", "", ""},
    {"", "h", "h", "", "/", "", ""},

    // Query and fragment: the first "?" and the first "#" split, and a "#"
    // before the first "?" leaves no query.
    {"/a?b#c", "h", "h", "/a", "/a", "b", "c"},
    {"/a#b?c", "h", "h", "/a", "/a", "", "b?c"},
    {"/a?b?c&d", "h", "h", "/a", "/a", "b?c&d", ""},
    {"/a?", "h", "h", "/a", "/a", "", ""},
    {"/a#", "h", "h", "/a", "/a", "", ""},
    {"?x=1", "h", "h", "", "/", "x=1", ""},
    {"/web/viewer.html?file=%2Fapi%2Fread%2Fa.pdf", "h", "h", "/web/viewer.html", "/web/viewer.html",
     "file=%2Fapi%2Fread%2Fa.pdf", ""},
    {"/api/open?file=a.pdf#page=2", "h", "h", "/api/open", "/api/open", "file=a.pdf", "page=2"},

    // Absolute form: the authority is the host, also over a Host header.
    {"http://Example.com/ping", "", "example.com", "/ping", "/ping", "", ""},
    {"http://example.com/ping", "other", "example.com", "/ping", "/ping", "", ""},
    {"HTTP://u:p@Host:81/a?q#f", "", "host:81", "/a", "/a", "q", "f"},
    {"http://host", "", "host", "/", "/", "", ""},
    {"http://host?x=1", "", "host", "", "/", "x=1", ""},
    {"h+t-t.p2://x/y", "", "x", "/y", "/y", "", ""},
    // An empty authority, or nothing after its "@", names no host.
    {"http:///ping", "", "", "/ping", "/ping", "", ""},
    {"http:///ping", "h", "", "/ping", "/ping", "", ""},
    {"http://u@/ping", "h", "", "/ping", "/ping", "", ""},
    // The scheme test only runs without a Host header or with "://" in the
    // target, and a scheme must stand at the very start.
    {"/api/open?u=http://x/y", "h", "h", "/api/open", "/api/open", "u=http://x/y", ""},
    {"/api/open?u=http://x/y", "", "", "/api/open", "/api/open", "u=http://x/y", ""},
    {"mailto:x/y", "h", "h", "mailto:x/y", "/mailto:x/y", "", ""},
    {"1http://x/y", "", "", "1http://x/y", "/1http:/x/y", "", ""},
    {"ht_tp://x/y", "", "", "ht_tp://x/y", "/ht_tp:/x/y", "", ""},
    // Fewer than two bytes after the ":": no host, path "/".
    {"http:", "", "", "/", "/", "", ""},
    {"a:b", "", "", "/", "/", "", ""},

    // A target that begins with ":" has no scheme; that is only noticed
    // when a scheme is looked for.
    {":x", "", "", ":x", "/:x", "", "", true},
    {":x", "h", "h", ":x", "/:x", "", ""},
    {":x://y", "h", "h", ":x://y", "/:x:/y", "", "", true},

    // A control byte anywhere empties everything, the Host header's host too.
    {"/a\tb", "h", "", "", "/", "", ""},
    {"/ping?x=\x01", "h", "", "", "/", "", ""},
    {"/a\x7f", "h", "", "", "/", "", ""},
    {"http://h/\n", "", "", "", "/", "", ""},
    {"/a\x80\xff", "h", "h", "/a\x80\xff", "/a\x80\xff", "", ""},
};

TEST(ParseTarget, SplitsHostPathQueryAndFragment) {
  for (const TargetRow& row : kTargets) {
    SCOPED_TRACE(testing::Message() << "target " << testing::PrintToString(std::string(row.target)) << ", host "
                                    << testing::PrintToString(std::string(row.hostHeader)));
    http::RequestUri uri = http::parseTarget(row.target, row.hostHeader);
    EXPECT_EQ(uri.host, row.host);
    EXPECT_EQ(uri.rawPath, row.rawPath);
    EXPECT_EQ(uri.path, row.path);
    EXPECT_EQ(uri.query, row.query);
    EXPECT_EQ(uri.fragment, row.fragment);
    EXPECT_EQ(uri.schemeMissing, row.schemeMissing);
  }
}

struct PathRow {
  std::string_view raw;
  std::string_view path;
};

// The raw path, percent-decoded and normalised.
const PathRow kPaths[] = {
    {"", "/"},
    {"/", "/"},
    {"ping", "/ping"},
    {"./ping", "/ping"},
    {"/ping/", "/ping/"},
    {"/API/open", "/API/open"},

    // Runs of "/" collapse.
    {"//ping", "/ping"},
    {"/api//open", "/api/open"},
    {"/api/read//docs///a.pdf", "/api/read/docs/a.pdf"},
    {"///", "/"},

    // "." segments go, except a final one.
    {"/./ping", "/ping"},
    {"/a/./b", "/a/b"},
    {"/a/././b", "/a/b"},
    {"/a/./", "/a/"},
    {"/.", "/."},
    {"/api/read/.", "/api/read/."},
    {"/a/b/.", "/a/b/."},

    // ".." removes the segment before it and never climbs above "/"; a
    // final ".." keeps the "/" in front of the removed segment.
    {"/..", "/"},
    {"/../", "/"},
    {"/x/..", "/"},
    {"/a/b/..", "/a/"},
    {"/api/read/..", "/api/"},
    {"/api/read/../a.pdf", "/api/a.pdf"},
    {"/a/../b", "/b"},
    {"/../../a", "/a"},
    {"/a/b/../../c", "/c"},
    {"/a/b/../c/../..", "/"},
    {"/a/./../b", "/b"},
    {"/a/./..", "/"},
    {"/a/../.", "/."},
    {"/a/../../", "/"},
    {"/a/.../..", "/a/"},
    {"/.../a", "/.../a"},
    {"/a..b/..x/.a", "/a..b/..x/.a"},
    {"/a\\..\\b", "/a\\..\\b"},

    // Escapes are decoded first, so decoded "/" and "." take part.
    {"/%70ing", "/ping"},
    {"/api/read/..%2f..%2fetc", "/etc"},
    {"/api/read/%2e%2e/x", "/api/x"},
    {"/%2E%2E/%2e/x", "/x"},
    {"/a%2F%2Fb", "/a/b"},
    {"/api/read/docs/a%20b.pdf", "/api/read/docs/a b.pdf"},
    {"/a%3Fb%23c", "/a?b#c"},
    {"/a%00b", "/a\0b"sv},
    {"/%e6%96%87.pdf", "/\xe6\x96\x87.pdf"},
    {"/a%0A", "/a\n"},
    {"/aB%4a%4A", "/aBJJ"},

    // Bad and short escapes stay; "+" stays; a decoded byte starts no escape.
    {"/a+b.pdf", "/a+b.pdf"},
    {"/100%.pdf", "/100%.pdf"},
    {"/a%zz", "/a%zz"},
    {"/a%2", "/a%2"},
    {"/a%", "/a%"},
    {"%", "/%"},
    {"/a%g1", "/a%g1"},
    {"/a%1g", "/a%1g"},
    {"/%%41", "/%A"},
    {"/%2541", "/%41"},
    {"/%252e%252e/x", "/%2e%2e/x"},
};

TEST(NormalizePath, DecodesAndResolvesSegments) {
  for (const PathRow& row : kPaths) {
    SCOPED_TRACE(testing::PrintToString(std::string(row.raw)));
    EXPECT_EQ(http::normalizePath(row.raw), row.path);
  }
}

}  // namespace
