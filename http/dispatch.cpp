// From a request that has been read to the handler chain that answers it.
#include "http/server_impl.h"
#include "serverlog/log.h"
#include "serverlog/recovery.h"

namespace http {

void Server::Impl::recover(RequestContext& req, const std::function<void()>& work) {
  // When runRecovering reports failure, the rest of the chain is skipped with status 500, and
  // whatever headers and body were already set stay.
  if (!serverlog::runRecovering(work)) req.abortWithStatus(500);
}

Handler Server::Impl::recoveryHandler() {
  // Placed in a chain, it runs every handler after itself under recover(), so a failure in any of
  // them becomes a 500.
  return Handler{"recovery", [](CallContext& ctx, RequestContext& req) { recover(req, [&] { req.next(ctx); }); }};
}

RunOn Server::Impl::route(RequestContext& rc) {
  Request& req = rc.request();
  RequestUri uri = parseTarget(req.target, req.host);
  if (uri.schemeMissing)
    GENLOG_F(Error, "error happened when try to parse the rawURL({}): missing protocol scheme", req.target);
  // An HTTP/1.1 request, other than CONNECT, whose target and Host give no host is answered by
  // noHostChain on the I/O thread without routing.
  const bool noHost = uri.host.empty() && req.protocol == "HTTP/1.1" && req.method != "CONNECT";
  rc.setUri(std::move(uri));
  if (noHost) {
    rc.setChain(&noHostChain);
    return RunOn::kIoThread;
  }
  const Route* r = router->match(req.method, rc.path(), rc);
  rc.setChain(r ? &r->chain : &notFoundChain);
  // An unmatched path is answered by notFoundChain on the I/O thread; a match runs where its route
  // says.
  return r ? r->runOn : RunOn::kIoThread;
}

}  // namespace http
