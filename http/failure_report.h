// How a failure that ends a connection reaches the server log, decided in
// one place.
//
// A client that went away (a reset or a broken pipe) and this side's own
// earlier close are no fault of the service: such a failure is one debug
// line, and nothing at all when it came while an answer was being sent
// ("when flush" in its text). Every other failure is one error line with
// its own text.
#pragma once

#include <string_view>
#include <system_error>

namespace http {

struct Connection;

enum class FailureLevel { kQuiet, kDebug, kError };

// `cause`: the system's error behind the failure, or none (a request that
// could not be read, a body stream that ended short).
FailureLevel failureLevel(const std::error_code& cause, std::string_view text);

// Logs the failure that ends `c`, at its level, with the client's address.
void reportFailure(const Connection& c, const std::error_code& cause, std::string_view text);

}  // namespace http
