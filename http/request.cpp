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
  // A large head's or body's memory goes back at once; a small one's is kept
  // for the next request.
  for (std::string* bytes : {&head, &body}) {
    if (bytes->capacity() > (64 << 10))
      std::string().swap(*bytes);
    else
      bytes->clear();
  }
}

}  // namespace http
