/*
 * Tests two lexical path helpers from base. joinPath places a name under a root directory, and
 * cleanPath reduces a path by dropping empty and "." elements and resolving ".." against the
 * element before it. Each test walks a table of inputs and expected outputs, and SCOPED_TRACE
 * names the input of any failing row.
 */
#include "base/path.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

// One joinPath case: the name given and the exact path expected. A name starting with "/" is still
// placed under the root, as the "/docs//a.pdf" row shows.
struct JoinRow {
  std::string_view name;
  std::string_view joined;
};

// A document path joined under the home root.
const JoinRow kHomeJoins[] = {
    {"docs/a.pdf", "/varnok/run/mnt/home/docs/a.pdf"},
    {"docs/", "/varnok/run/mnt/home/docs"},
    {"a.pdf/", "/varnok/run/mnt/home/a.pdf"},
    {"docs/.", "/varnok/run/mnt/home/docs"},
    {".", "/varnok/run/mnt/home"},
    {"...", "/varnok/run/mnt/home/..."},
    {".hidden/..x/a..b", "/varnok/run/mnt/home/.hidden/..x/a..b"},
    {"a/b/.", "/varnok/run/mnt/home/a/b"},
    {"docs/b c.pdf", "/varnok/run/mnt/home/docs/b c.pdf"},
    {"/docs//a.pdf", "/varnok/run/mnt/home/docs/a.pdf"},
    {"docs/x/../a.pdf", "/varnok/run/mnt/home/docs/a.pdf"},
    // ".." is resolved lexically, so the join alone does not confine.
    {"../../x", "/varnok/run/x"},
    {"../../../../../../x", "/x"},
};

TEST(JoinPath, UnderTheHomeRoot) {
  for (const JoinRow& row : kHomeJoins) {
    SCOPED_TRACE(testing::PrintToString(std::string(row.name)));
    EXPECT_EQ(base::joinPath("/varnok/run/mnt/home", row.name), row.joined);
  }
  // A NUL is an ordinary byte of a name.
  const std::string withNul("a\0b", 3);
  // The NUL is inside a std::string of length 3, so it reaches joinPath instead of ending the
  // literal, and the result must keep all three bytes.
  EXPECT_EQ(base::joinPath("/varnok/run/mnt/home", withNul), "/varnok/run/mnt/home/" + withNul);
}

struct CleanRow {
  std::string_view path;
  std::string_view cleaned;
};

// A relative result keeps its leading ".." elements, while ".." at the root stays at the root. An
// empty path, or one whose elements all cancel, cleans to ".".
const CleanRow kCleaned[] = {
    {"", "."},
    {"/", "/"},
    {"//", "/"},
    {"/.", "/"},
    {"/..", "/"},
    {"/../a", "/a"},
    {"/a/..", "/"},
    {"/a/b/..", "/a"},
    {"/a/b/../..", "/"},
    {"/a//b///c/", "/a/b/c"},
    {"/a/./b/.", "/a/b"},
    {"a/b", "a/b"},
    {"a/", "a"},
    {"./a", "a"},
    {".", "."},
    {"a/..", "."},
    {"..", ".."},
    {"../a", "../a"},
    {"../..", "../.."},
    {"a/../..", ".."},
    {"../a/..", ".."},
    {"../a/../b", "../b"},
    {"a/b/../../../c", "../c"},
};

TEST(CleanPath, ResolvesElementsLexically) {
  for (const CleanRow& row : kCleaned) {
    SCOPED_TRACE(std::string(row.path));
    EXPECT_EQ(base::cleanPath(row.path), row.cleaned);
  }
}

}  // namespace
