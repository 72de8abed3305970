// The response record that handlers fill, and its framing on the wire.
//
// Framing writes, in this order: the status line (always HTTP/1.1), Server
// (when the record has a token), Date, Content-Type, Content-Encoding,
// Content-Length, the ordinary headers in insertion order, "Connection: close"
// when the close flag is set, and the empty line.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file.h"

namespace http {

// A body read piece by piece, of a length announced before the first piece.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Reads up to `size` bytes at `offset` from the start of the body. Returns
  // the count read, 0 at the end, or -1 with errno set.
  virtual long read(char* into, size_t size, int64_t offset) const = 0;
  // The open file the body is read from, where it is one, whose bytes at
  // the same offsets the connection may then send straight from the file
  // (sendfile); -1 otherwise.
  virtual int descriptor() const { return -1; }
};

const char* reasonPhrase(int status);

struct Response {
  int status = 0;  // 0 is written as 200
  std::string contentType;
  std::string contentEncoding;
  std::string_view serverToken;
  bool closeFlag = false;
  bool skipBody = false;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  base::Bytes wholeBody;  // when set, the body instead of `body`
  // A body of known length read piece by piece; `stream` may be null for an
  // answer whose body is not sent (HEAD) but whose length is announced.
  bool streamed = false;
  std::shared_ptr<const BodyStream> stream;
  int64_t streamLength = 0;

  // Sets an ordinary header, replacing the value of the same name in place.
  // "Date" is ignored; "Connection" sets or clears the close flag.
  void setHeader(std::string_view name, std::string_view value);
  void setStream(std::shared_ptr<const BodyStream> s, int64_t length);

  std::string_view bodyView() const { return wholeBody.data ? wholeBody.view() : std::string_view(body); }

  // Clears every field, the server token and the skip-body flag included.
  void reset() { *this = Response(); }

  // 1xx, 204, 304 and HEAD answers carry no body.
  bool bodyless() const;
};

// Appends the head of `r` to `out`. `date` is the 29-byte Date value.
void appendHead(std::string& out, const Response& r, std::string_view date);

// Whether the body (bytes or stream) follows the head on the wire.
bool sendsBody(const Response& r);

}  // namespace http
