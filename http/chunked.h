// Decoding of a chunked request body from buffered bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace http {

inline constexpr size_t kMaxBodyBytes = 4 << 20;

struct ChunkedResult {
  enum Status { Complete, Incomplete, TooLarge, Error } status;
  size_t consumed = 0;  // bytes of the encoded body, when complete
  std::string reason;   // when an error
};

// Decodes the chunked body at the start of `buffered` into `body`. When the
// sizes add up to more than `limit`, answers TooLarge before that chunk's
// data is needed.
ChunkedResult decodeChunked(std::string_view buffered, size_t limit, std::string& body);

}  // namespace http
