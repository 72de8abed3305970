// The request record: what the request reader fills for routing and the
// handlers.
//
// The record owns its bytes: the head as received (with header names brought
// to canonical case and folded values joined, in place) and the decoded body,
// both counted in the memory budget. Every view in it points into `head`, so
// a record is neither copied nor moved.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/counted_bytes.h"

namespace http {

inline constexpr size_t kMaxHeadBytes = 1 << 20;  // request line and header lines together
inline constexpr size_t kMaxBodyBytes = 4 << 20;  // a declared length, or the sum of the chunk sizes

struct Request {
  Request() = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  base::CountedBytes head;  // the head's bytes; the views below point into it
  std::string_view method;
  std::string_view target;
  std::string_view protocol;  // "HTTP/1.1" or "HTTP/1.0"
  std::string_view host, contentType, userAgent;
  std::vector<std::string_view> trailerNames;
  std::vector<std::pair<std::string_view, std::string_view>> headers;  // all others, in arrival order
  int64_t contentLength = -1;                                          // -1: none declared
  bool chunked = false;
  bool closeFlag = false;   // the connection closes after the answer
  base::CountedBytes body;  // read whole before routing

  bool isHttp11() const { return protocol == "HTTP/1.1"; }
  // First header of that name, compared without regard to case.
  std::string_view header(std::string_view name) const;
  // Empties the record for the next request of the connection.
  void clear();
};

}  // namespace http
