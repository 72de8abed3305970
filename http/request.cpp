#include "http/request.h"

namespace http {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string_view Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (equalsIgnoreCase(n, name)) return v;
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
