// The word naming this server implementation: the value of every answer's
// Server header and, in capitals, the prefix of the server's own log lines.
#pragma once

#include <string_view>

namespace base {

inline constexpr std::string_view kServerToken = "folio";

}  // namespace base
