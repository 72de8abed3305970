/*
 * Builds the route table from groups and matches a method and a path against it. A group holds a
 * prefix and a copy of its handler chain. handle joins the prefix to the pattern, appends the
 * handler, splits the pattern at its '*' into a static prefix and a catch-all name, and adds the
 * route to the Router. match scans every route of the method, stopping at an exact static match.
 */
#include "http/router.h"

#include "base/path.h"
#include "serverlog/log.h"

namespace http {
namespace {

// Joins a group prefix and a relative pattern, keeping a final "/".
std::string joinPattern(std::string_view prefix, std::string_view relative) {
  // An empty relative pattern names the group's own prefix.
  if (relative.empty()) return std::string(prefix);
  std::string full = base::joinPath(prefix, relative);
  // A final '/' of the relative pattern is kept when the joined path lacks one.
  if (relative.back() == '/' && full.back() != '/') full += '/';
  return full;
}

}  // namespace

// bare_ holds only `first`, and the root group at "/" starts every chain with it.
Router::Router(Handler first) : bare_{first}, root_(this, "/", HandlerChain{first}) {}

RouteGroup RouteGroup::group(std::string_view relativePrefix) const {
  return RouteGroup(router_, joinPattern(prefix_, relativePrefix), chain_);
}

void RouteGroup::handle(std::string_view method, std::string_view relativePattern, Handler handler, RunOn runOn) const {
  Route route;
  route.method = std::string(method);
  route.pattern = joinPattern(prefix_, relativePattern);
  // Each route gets its own copy of the group's chain followed by its handler.
  route.chain = chain_;
  route.chain.push_back(std::move(handler));
  route.runOn = runOn;
  size_t star = route.pattern.find('*');
  if (star != std::string::npos) {
    route.prefix = route.pattern.substr(0, star);
    route.catchAll = route.pattern.substr(star + 1);
  } else {
    route.prefix = route.pattern;
  }
  SYSLOG_F(Debug, "Method={:<6} absolutePath={:<25} --> handlerName={} (num={} handlers)", route.method, route.pattern,
           route.chain.back().name, route.chain.size());
  router_->add(std::move(route));
}

// Routes are held by pointer so the pointers that match returns stay valid as the vector grows.
void Router::add(Route route) { routes_.push_back(std::make_unique<Route>(std::move(route))); }

const Route* Router::match(std::string_view method, const std::string& path, RequestContext& req) const {
  const Route* best = nullptr;
  for (const auto& r : routes_) {
    if (r->method != method) continue;
    if (r->catchAll.empty()) {
      if (r->prefix == path) {
        best = r.get();
        break;  // an exact static match wins outright
      }
    } else if (path.compare(0, r->prefix.size(), r->prefix) == 0) {
      // The longest prefix wins; on equal lengths the route added first stays.
      if (!best || r->prefix.size() > best->prefix.size()) best = r.get();
    }
  }
  // The parameter is the rest of the path: "/files/a/b" under "/files/" gives ("path", "a/b").
  if (best && !best->catchAll.empty()) req.params().emplace_back(best->catchAll, path.substr(best->prefix.size()));
  return best;
}

}  // namespace http
