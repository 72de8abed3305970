/*
 * Works out a connection failure's level in failureLevel from its cause and text, then
 * reportFailure logs it at that level with the client's address.
 */
#include "http/failure_report.h"

#include <asio.hpp>

#include "http/server_impl.h"
#include "serverlog/log.h"

namespace http {

FailureLevel failureLevel(const std::error_code& cause, std::string_view text) {
  // operation_aborted and bad_descriptor: this side had closed the socket.
  const bool peerGoneOrClosed = cause == asio::error::connection_reset || cause == asio::error::broken_pipe ||
                                cause == asio::error::operation_aborted || cause == asio::error::bad_descriptor;
  // An empty cause, as sendAtOnce passes for a short body, matches none of these and so always
  // logs as an error.
  if (!peerGoneOrClosed) return FailureLevel::kError;
  return text.find("when flush") != std::string_view::npos ? FailureLevel::kQuiet : FailureLevel::kDebug;
}

void reportFailure(const Connection& c, const std::error_code& cause, std::string_view text) {
  switch (failureLevel(cause, text)) {
    case FailureLevel::kQuiet:
      return;
    case FailureLevel::kDebug:
      // The debug line names the transport; the error line carries only the text and the address.
      SYSLOG_F(Debug, "{} error={}, remoteAddr={}", kTransportName, text, c.remoteAddress());
      return;
    case FailureLevel::kError:
      SYSLOG_F(Error, "Error={}, remoteAddr={}", text, c.remoteAddress());
      return;
  }
}

}  // namespace http
