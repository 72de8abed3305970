#include "http/router.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/context.h"

using namespace std::literals;

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

// The matching rules on a table of their own, with handlers that only carry
// their names. The service's own table is tested through its answers
// (viewer_test.cpp). The catch-all at "/" is registered first, so that the
// longer prefixes win by length, not by order.
class RouterTest : public testing::Test {
 protected:
  RouterTest() : router_({"first", {}}) {
    const http::RouteGroup& root = router_.root();
    root.GET("/*all", {"*all", {}});
    root.HEAD("/*all", {"HEAD *all", {}});
    root.GET("/a/*rest", {"a/*rest", {}});
    root.GET("/a/b/c/*deep", {"a/b/c/*deep", {}});
    root.GET("/", {"root", {}});
    root.GET("/a", {"a", {}});
    root.GET("/a/b/", {"a/b/", {}});
    root.handle("POST", "/form", {"POST form", {}});
    const http::RouteGroup v1 = root.group("/v1");
    v1.GET("/x", {"v1/x", {}});
    v1.GET("/files/*name", {"v1/files/*name", {}});
  }

  struct Match {
    const http::Route* route = nullptr;
    Params params;
  };

  Match match(std::string_view method, const std::string& path) {
    http::Request request;
    http::Response response;
    http::RequestContext req(request, response);
    Match m;
    m.route = router_.match(method, path, req);
    for (const auto& [name, value] : req.params()) m.params.emplace_back(std::string(name), value);
    return m;
  }

  http::Router router_;
};

struct MatchRow {
  std::string_view method;
  std::string path;
  std::string_view handler;  // empty: no route
  Params params;
};

const MatchRow kMatches[] = {
    // An exact static pattern wins, with no "/" more or less at its end.
    {"GET", "/", "root", {}},
    {"GET", "/a", "a", {}},
    {"GET", "/a/b/", "a/b/", {}},
    {"GET", "/v1/x", "v1/x", {}},
    // Otherwise the catch-all with the longest static prefix takes the
    // rest, the empty rest included; a static branch that fails further on
    // falls back to it.
    {"GET", "/a/", "a/*rest", {{"rest", ""}}},
    {"GET", "/a/b", "a/*rest", {{"rest", "b"}}},
    {"GET", "/a/b/c", "a/*rest", {{"rest", "b/c"}}},
    {"GET", "/a/bc", "a/*rest", {{"rest", "bc"}}},
    {"GET", "/a/b/c/", "a/b/c/*deep", {{"deep", ""}}},
    {"GET", "/a/b/c/d/e.pdf", "a/b/c/*deep", {{"deep", "d/e.pdf"}}},
    {"GET", "/v1/files/a/b.pdf", "v1/files/*name", {{"name", "a/b.pdf"}}},
    {"GET", "/v1/x/", "*all", {{"all", "v1/x/"}}},
    {"GET", "/v1/files", "*all", {{"all", "v1/files"}}},
    {"GET", "/ab", "*all", {{"all", "ab"}}},
    {"GET", "/A", "*all", {{"all", "A"}}},
    {"GET", "/form", "*all", {{"all", "form"}}},
    // The value holds the bytes as they are, a NUL byte included.
    {"GET", "/a/x\0y"s, "a/*rest", {{"rest", "x\0y"s}}},
    // Only the routes of the request's method take part, compared byte for
    // byte.
    {"HEAD", "/", "HEAD *all", {{"all", ""}}},
    {"HEAD", "/a", "HEAD *all", {{"all", "a"}}},
    {"POST", "/form", "POST form", {}},
    {"POST", "/a", "", {}},
    {"get", "/a", "", {}},
    {"GET ", "/a", "", {}},
    {"PUT", "/", "", {}},
    {"", "/", "", {}},
};

TEST_F(RouterTest, MatchesByMethodAndPath) {
  for (const MatchRow& row : kMatches) {
    SCOPED_TRACE(std::string(row.method) + " " + testing::PrintToString(row.path));
    Match m = match(row.method, row.path);
    if (row.handler.empty()) {
      EXPECT_EQ(m.route, nullptr);
      continue;
    }
    ASSERT_NE(m.route, nullptr);
    EXPECT_EQ(m.route->chain.back().name, row.handler);
    EXPECT_EQ(m.params, row.params);
  }
}

// Full patterns, joined from group prefixes, and chains that begin with the
// first handler.
TEST_F(RouterTest, RoutesCarryFullPatternsAndTwoHandlerChains) {
  const struct {
    std::string_view method;
    std::string path;
    std::string_view pattern;
  } rows[] = {
      {"GET", "/v1/x", "/v1/x"}, {"GET", "/v1/files/y", "/v1/files/*name"}, {"GET", "/a/b/", "/a/b/"},
      {"GET", "/", "/"},         {"GET", "/index.html", "/*all"},           {"HEAD", "/", "/*all"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.path);
    Match m = match(row.method, row.path);
    ASSERT_NE(m.route, nullptr);
    EXPECT_EQ(m.route->pattern, row.pattern);
    ASSERT_EQ(m.route->chain.size(), 2u);
    EXPECT_EQ(m.route->chain.front().name, "first");
  }
  EXPECT_EQ(router_.bareChain().size(), 1u);
  EXPECT_EQ(router_.root().group("/api").prefix(), "/api");
  EXPECT_EQ(router_.root().group("/").prefix(), "/");
  EXPECT_EQ(router_.root().group("/api").group("/v2/").prefix(), "/api/v2/");
}

}  // namespace
