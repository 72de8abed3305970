// The route table: routes by method and pattern, grouped under prefixes,
// each with a handler chain that begins with the group's handlers.
//
// A pattern is static text, optionally ending in a catch-all "*name" right
// after a "/". An exact static match wins; otherwise the catch-all with the
// longest static prefix takes the path. Methods compare byte for byte.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/context.h"

namespace http {

// Where a route's chain runs: on the connection's own I/O thread; on the
// file threads when its handler may block on the file system; or on the I/O
// thread, with the rest of the handler's work on the file threads when it
// finds that it must block (RequestContext::continueOnFileThreads).
enum class RunOn { kIoThread, kFileThreads, kIoThreadFirst };

struct Route {
  std::string method;
  std::string pattern;   // full pattern
  std::string prefix;    // static part
  std::string catchAll;  // parameter name; empty for a static pattern
  HandlerChain chain;
  RunOn runOn = RunOn::kIoThread;
};

class Router;

class RouteGroup {
 public:
  RouteGroup group(std::string_view relativePrefix) const;
  void handle(std::string_view method, std::string_view relativePattern, Handler handler,
              RunOn runOn = RunOn::kIoThread) const;
  void GET(std::string_view pattern, Handler handler, RunOn runOn = RunOn::kIoThread) const {
    handle("GET", pattern, std::move(handler), runOn);
  }
  void HEAD(std::string_view pattern, Handler handler, RunOn runOn = RunOn::kIoThread) const {
    handle("HEAD", pattern, std::move(handler), runOn);
  }
  const std::string& prefix() const { return prefix_; }

 private:
  friend class Router;
  RouteGroup(Router* router, std::string prefix, HandlerChain chain)
      : router_(router), prefix_(std::move(prefix)), chain_(std::move(chain)) {}
  Router* router_;
  std::string prefix_;
  HandlerChain chain_;
};

class Router {
 public:
  // `first` begins every chain, the chains of the 404 and missing-host answers too.
  explicit Router(Handler first);

  RouteGroup& root() { return root_; }

  // The route for a method and a request path, or null. Sets the catch-all
  // parameter in `req` when one matches.
  const Route* match(std::string_view method, const std::string& path, RequestContext& req) const;

  // The chain that holds only the first handler.
  const HandlerChain& bareChain() const { return bare_; }

 private:
  friend class RouteGroup;
  void add(Route route);
  std::vector<std::unique_ptr<Route>> routes_;
  HandlerChain bare_;
  RouteGroup root_;
};

}  // namespace http
