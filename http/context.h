// What a handler sees: the call context `ctx` and the request context `req`.
//
// `req` holds the request, its parsed target, route parameters, the handler
// chain with its position, and the response the chain fills.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/query.h"
#include "http/request.h"
#include "http/response.h"
#include "http/target.h"

namespace http {

class RequestContext;

// The call context of a handler; the service's handlers need nothing from it.
struct CallContext {};

using HandlerFunc = std::function<void(CallContext& ctx, RequestContext& req)>;

struct Handler {
  std::string name;  // as the route lines show it
  HandlerFunc func;
};

using HandlerChain = std::vector<Handler>;

class RequestContext {
 public:
  RequestContext(Request& request, Response& response) : request_(request), response_(response) {}

  Request& request() { return request_; }
  Response& response() { return response_; }
  const RequestUri& uri() const { return uri_; }
  // The percent-decoded, normalised request path.
  const std::string& path() const { return uri_.path; }

  // Value of the first query pair with this key; empty when absent.
  std::string_view query(std::string_view key);
  // Value of the route parameter; empty when absent.
  std::string_view param(std::string_view name) const;

  // Runs the handlers after the current one, in order, until the chain ends
  // or one aborts it.
  void next(CallContext& ctx);
  // Sets the status and skips the rest of the chain; headers and body stay.
  void abortWithStatus(int status);

  // Plain text: status, "text/plain; charset=utf-8", the text appended.
  void string(int status, std::string_view text);
  // A JSON object with text members, compact, keys in ascending byte order.
  void json(int status, const std::map<std::string, std::string>& object);
  // Status and Location exactly as given; the body stays empty.
  void redirect(int status, std::string_view location);
  // Appends bytes to the body; status and content type stay as they are.
  void write(std::string_view bytes);
  // Hands over a whole body without copying when nothing was written before.
  void write(base::Bytes&& bytes);

  // The rest of a handler's work, handed over to run elsewhere.
  using Continuation = std::function<void(CallContext& ctx, RequestContext& req)>;
  // For a handler on an I/O thread whose remaining work may block: ends the
  // chain here and hands `rest` to a file thread, which runs it under the
  // recovery step. The handler returns at once; what it learnt on the I/O
  // thread goes along in `rest`, so it is not entered again.
  void continueOnFileThreads(Continuation rest) {
    continuation_ = std::move(rest);
    position_ = chain_ ? static_cast<long>(chain_->size()) : 0;
  }
  bool deferred() const { return static_cast<bool>(continuation_); }
  // Runs the handed-over rest, once.
  void resume(CallContext& ctx) {
    Continuation rest = std::move(continuation_);
    continuation_ = nullptr;
    rest(ctx, *this);
  }

  // Set by routing.
  void setUri(RequestUri uri) { uri_ = std::move(uri); }
  void setChain(const HandlerChain* chain) {
    chain_ = chain;
    position_ = -1;
  }
  std::vector<std::pair<std::string_view, std::string>>& params() { return params_; }

 private:
  Request& request_;
  Response& response_;
  RequestUri uri_;
  std::optional<QueryArgs> queryArgs_;
  std::vector<std::pair<std::string_view, std::string>> params_;
  const HandlerChain* chain_ = nullptr;
  long position_ = -1;
  Continuation continuation_;
};

}  // namespace http
