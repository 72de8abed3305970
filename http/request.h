// The request record and the pure reader of a request head.
//
// parseRequestHead looks at buffered bytes only and answers "complete" (with
// the head's length), "incomplete" (wait for more bytes) or "error" (with the
// reason). Views in the record point into the buffer it was given.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

inline constexpr size_t kMaxHeadBytes = 1 << 20;  // request line and header lines together

struct Request {
  std::string_view method;
  std::string_view target;
  std::string_view protocol;  // "HTTP/1.1" or "HTTP/1.0"
  std::string_view host, contentType, userAgent;
  std::vector<std::string_view> trailerNames;
  std::vector<std::pair<std::string_view, std::string_view>> headers;  // all others, in arrival order
  int64_t contentLength = -1;                                          // -1: none declared
  bool chunked = false;
  bool closeFlag = false;  // the connection closes after the answer
  std::string_view body;
  std::string bodyStorage;           // a chunked body, decoded
  std::list<std::string> rewritten;  // values joined from continuation lines

  bool isHttp11() const { return protocol == "HTTP/1.1"; }
  // First header of that name, compared without regard to case.
  std::string_view header(std::string_view name) const;
  void clear();
};

enum class HeadStatus { Complete, Incomplete, Error };

struct HeadResult {
  HeadStatus status;
  size_t length = 0;   // bytes of the head, when complete
  std::string reason;  // when an error
};

// Reads the head at the start of `buffered` (at most kMaxHeadBytes of it are
// examined) into `out`.
HeadResult parseRequestHead(std::string_view buffered, Request& out);

bool equalsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace http
