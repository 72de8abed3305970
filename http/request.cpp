/*
 * Looks headers up by name without regard to case, taking the first in arrival order, and empties
 * a record for the connection's next request.
 */
#include "http/request.h"

#include "base/ascii.h"

namespace http {

std::string_view Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (base::equalsIgnoreCase(n, name)) return v;
  return {};
}

void Request::clear() {
  method = target = protocol = host = contentType = userAgent = {};
  trailerNames.clear();
  headers.clear();
  contentLength = -1;
  chunked = false;
  closeFlag = false;
  head.clear();
  body.clear();
}

}  // namespace http
