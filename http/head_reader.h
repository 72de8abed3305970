// Reading a request head as its bytes arrive.
//
// A HeadReader is given the bytes of one request received so far, from its
// first byte, each time more have arrived. It answers "complete" (the record
// is filled and the head's length known), "incomplete" (wait for more) or
// "failed" (with the reason), and resumes where it stopped, so a head costs
// time linear in its length however it is split. It keeps offsets only; the
// bytes it is given may sit elsewhere in memory at each call. At most the
// first kMaxHeadBytes of them are examined.
//
// One rule depends on how the bytes arrive, by design: while the request
// line is unfinished, a byte that cannot belong to a method is refused at
// once; once the whole line is there, the method is not examined.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http/read_progress.h"
#include "http/request.h"

namespace http {

class HeadReader {
 public:
  // `buffered` holds at least the bytes given at the previous call,
  // unchanged. Once complete, `consumed` is the head's length; a malformed
  // head fails with an invalid status and the reason, and a head whose room
  // the memory budget refuses with Status::NoMemory.
  ReadProgress read(std::string_view buffered, Request& out);
  // Forgets everything, for the next request.
  void reset() { *this = HeadReader(); }

 private:
  enum class Phase { kRequestLine, kHeadEnd, kColonAfterNameless };
  Phase phase_ = Phase::kRequestLine;
  size_t scanFrom_ = 0;                       // next byte not yet looked at by the current phase
  size_t tokenChecked_ = 0;                   // leading method bytes checked so far
  size_t requestLineEnd_ = 0;                 // the request line's LF
  size_t lineFeed_ = std::string_view::npos;  // an LF whose following bytes are still to come
};

// Reads a head that is all there in one call; for tests and tools.
ReadProgress parseRequestHead(std::string_view buffered, Request& out);

}  // namespace http
