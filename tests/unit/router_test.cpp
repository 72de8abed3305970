#include "http/router.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/context.h"
#include "http/target.h"

namespace {

// The service's route table, with handlers that only carry their names.
class RouterTest : public testing::Test {
 protected:
  RouterTest() : router_({"recovery", {}}) {
    http::RouteGroup api = router_.root().group("/api");
    api.GET("/open", {"handleOpen", {}});
    api.GET("/read/*path", {"handleRead", {}});
    router_.root().GET("/ping", {"handlePing", {}});
    router_.root().GET("/", {"handleRoot", {}});
    http::RouteGroup mount = router_.root().group("/");
    mount.GET("/*filepath", {"static", {}});
    mount.HEAD("/*filepath", {"static", {}});
  }

  struct Match {
    const http::Route* route = nullptr;
    std::vector<std::pair<std::string, std::string>> params;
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

using Params = std::vector<std::pair<std::string, std::string>>;

// The route parameters that a handler of the table receives.
Params paramsFor(std::string_view handler, std::string_view value) {
  if (handler == "handleRead") return {{"path", std::string(value)}};
  if (handler == "static") return {{"filepath", std::string(value)}};
  return {};
}

struct RouteRow {
  std::string_view target;
  std::string_view path;  // the request path
  std::string_view getHandler;
  std::string_view getValue;   // catch-all value for GET, where it has one
  std::string_view headValue;  // HEAD always reaches the static files
};

const RouteRow kRoutes[] = {
    {"/", "/", "handleRoot", "", ""},
    {"/ping", "/ping", "handlePing", "", "ping"},
    {"/ping/", "/ping/", "static", "ping/", "ping/"},
    {"/pingx", "/pingx", "static", "pingx", "pingx"},
    {"/api", "/api", "static", "api", "api"},
    {"/api/", "/api/", "static", "api/", "api/"},
    {"/api/open", "/api/open", "handleOpen", "", "api/open"},
    {"/api/open/", "/api/open/", "static", "api/open/", "api/open/"},
    {"/api/open?file=a.pdf", "/api/open", "handleOpen", "", "api/open"},
    {"/api/read", "/api/read", "static", "api/read", "api/read"},
    {"/api/read/", "/api/read/", "handleRead", "", "api/read/"},
    {"/api/read/a/b.pdf", "/api/read/a/b.pdf", "handleRead", "a/b.pdf", "api/read/a/b.pdf"},
    {"/api/read/..%2f..%2fetc", "/etc", "static", "etc", "etc"},
    {"/api/read/%2e%2e/x", "/api/x", "static", "api/x", "api/x"},
    {"/api/read/../a.pdf", "/api/a.pdf", "static", "api/a.pdf", "api/a.pdf"},
    {"/api/read/..", "/api/", "static", "api/", "api/"},
    {"/index.html", "/index.html", "static", "index.html", "index.html"},
    {"/web/viewer.html?file=%2Fapi%2Fread%2Fa.pdf", "/web/viewer.html", "static", "web/viewer.html", "web/viewer.html"},
    {"//ping", "/ping", "handlePing", "", "ping"},
    {"/./ping", "/ping", "handlePing", "", "ping"},
    {"/%70ing", "/ping", "handlePing", "", "ping"},
    {"/api//open", "/api/open", "handleOpen", "", "api/open"},
    {"/API/open", "/API/open", "static", "API/open", "API/open"},
    {"/.", "/.", "static", ".", "."},
    {"/..", "/", "handleRoot", "", ""},
    {"/x/..", "/", "handleRoot", "", ""},
    {"ping", "/ping", "handlePing", "", "ping"},
    {":x", "/:x", "static", ":x", ":x"},

    // What `path` holds for GET requests that reach the read handler.
    {"/api/read/a.pdf", "/api/read/a.pdf", "handleRead", "a.pdf", "api/read/a.pdf"},
    {"/api/read/docs/a%20b.pdf", "/api/read/docs/a b.pdf", "handleRead", "docs/a b.pdf", "api/read/docs/a b.pdf"},
    {"/api/read/a+b.pdf", "/api/read/a+b.pdf", "handleRead", "a+b.pdf", "api/read/a+b.pdf"},
    {"/api/read/a%2Fb.pdf", "/api/read/a/b.pdf", "handleRead", "a/b.pdf", "api/read/a/b.pdf"},
    {"/api/read//docs///a.pdf", "/api/read/docs/a.pdf", "handleRead", "docs/a.pdf", "api/read/docs/a.pdf"},
    {"/api/read/docs/./a.pdf", "/api/read/docs/a.pdf", "handleRead", "docs/a.pdf", "api/read/docs/a.pdf"},
    {"/api/read/docs/x/../a.pdf", "/api/read/docs/a.pdf", "handleRead", "docs/a.pdf", "api/read/docs/a.pdf"},
    {"/api/read/docs/", "/api/read/docs/", "handleRead", "docs/", "api/read/docs/"},
    {"/api/read/.", "/api/read/.", "handleRead", ".", "api/read/."},
    {"/api/read/a/b/.", "/api/read/a/b/.", "handleRead", "a/b/.", "api/read/a/b/."},
    {"/api/read/a/b/..", "/api/read/a/", "handleRead", "a/", "api/read/a/"},
    {"/api/read/a/..", "/api/read/", "handleRead", "", "api/read/"},
    {"/api/read/./", "/api/read/", "handleRead", "", "api/read/"},
    {"/api/read/a.pdf?x=1", "/api/read/a.pdf", "handleRead", "a.pdf", "api/read/a.pdf"},
    {"/api/read/a%3Fb.pdf", "/api/read/a?b.pdf", "handleRead", "a?b.pdf", "api/read/a?b.pdf"},
    {"/api/read/a#b", "/api/read/a", "handleRead", "a", "api/read/a"},
    {"/api/read/a%23b", "/api/read/a#b", "handleRead", "a#b", "api/read/a#b"},
    {"/api/read/100%.pdf", "/api/read/100%.pdf", "handleRead", "100%.pdf", "api/read/100%.pdf"},
    {"/api/read/a%2", "/api/read/a%2", "handleRead", "a%2", "api/read/a%2"},
    {"/api/read/a%zz", "/api/read/a%zz", "handleRead", "a%zz", "api/read/a%zz"},
    {"/api/read/%2541", "/api/read/%41", "handleRead", "%41", "api/read/%41"},
};

TEST_F(RouterTest, RoutesGetAndHeadByRequestPath) {
  for (const RouteRow& row : kRoutes) {
    SCOPED_TRACE(testing::PrintToString(std::string(row.target)));
    const std::string path = http::parseTarget(row.target, "localhost").path;
    EXPECT_EQ(path, row.path);

    Match get = match("GET", path);
    ASSERT_NE(get.route, nullptr);
    EXPECT_EQ(get.route->chain.back().name, row.getHandler);
    EXPECT_EQ(get.params, paramsFor(row.getHandler, row.getValue));

    Match head = match("HEAD", path);
    ASSERT_NE(head.route, nullptr);
    EXPECT_EQ(head.route->chain.back().name, "static");
    EXPECT_EQ(head.params, paramsFor("static", row.headValue));

    // Methods compare byte for byte, and only GET and HEAD have routes.
    for (std::string_view method : {"POST", "PUT", "DELETE", "OPTIONS", "CONNECT", "get", "head", "GET ", ""}) {
      SCOPED_TRACE(std::string(method));
      EXPECT_EQ(match(method, path).route, nullptr);
    }
  }
}

TEST_F(RouterTest, AValueWithANulByteReachesTheReadHandler) {
  const std::string path = http::parseTarget("/api/read/a%00b", "localhost").path;
  Match get = match("GET", path);
  ASSERT_NE(get.route, nullptr);
  EXPECT_EQ(get.route->chain.back().name, "handleRead");
  EXPECT_EQ(get.params, (Params{{"path", std::string("a\0b", 3)}}));
}

// Full patterns, joined from group prefixes, and chains that begin with the
// first handler.
TEST_F(RouterTest, RoutesCarryFullPatternsAndTwoHandlerChains) {
  const struct {
    std::string_view method;
    std::string path;
    std::string_view pattern;
  } rows[] = {
      {"GET", "/api/open", "/api/open"},
      {"GET", "/api/read/x", "/api/read/*path"},
      {"GET", "/ping", "/ping"},
      {"GET", "/", "/"},
      {"GET", "/index.html", "/*filepath"},
      {"HEAD", "/", "/*filepath"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.path);
    Match m = match(row.method, row.path);
    ASSERT_NE(m.route, nullptr);
    EXPECT_EQ(m.route->pattern, row.pattern);
    ASSERT_EQ(m.route->chain.size(), 2u);
    EXPECT_EQ(m.route->chain.front().name, "recovery");
  }
  EXPECT_EQ(router_.bareChain().size(), 1u);
  EXPECT_EQ(router_.root().group("/api").prefix(), "/api");
  EXPECT_EQ(router_.root().group("/").prefix(), "/");
}

}  // namespace
