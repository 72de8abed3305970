// Reading one request from a connection's bytes: the head, then the body
// that the head announces, as the bytes arrive.
//
// read() is pure: it takes the bytes buffered on the connection, from the
// first byte of this request, and says how many it consumed. take() is the
// serve loop's read step around it, on the connection's input itself; the
// loop and the tests both read requests through it. The reader keeps its
// place between calls, so a request costs time linear in its length however
// it is split, and it never holds more than the limits allow: a head of
// kMaxHeadBytes, a body of kMaxBodyBytes, a trailer of
// ChunkedDecoder::kMaxTrailerBytes.
//
// Its verdicts name the answer and the log text of a request that cannot be
// read; time limits and connection resets are the loop's.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http/chunked.h"
#include "http/head_reader.h"
#include "http/input_buffer.h"
#include "http/request.h"

namespace http {

class RequestReader {
 public:
  enum class State {
    kNeedBytes,     // wait for at least one more byte, then call read() again
    kHeadComplete,  // the head is in the record (an interim answer may go now); call read() again
    kComplete,      // the whole request is in the record
    kFailed,        // see failure()
    kEnded,         // the client closed before any byte of this request: end without a word
  };
  // How long a wait for more bytes may last: each wait its own read limit,
  // or one limit for the whole of a body of declared length.
  enum class Wait { kEachArrival, kWholeBody };

  struct Step {
    State state;
    size_t consumed = 0;  // bytes of `buffered` the reader is done with
    Wait wait = Wait::kEachArrival;
  };

  struct Failure {
    int status = 0;       // the error answer's status: 400, 413 or 431; 0 for no answer
    std::string reason;   // why, the same however the bytes arrived
    std::string logText;  // the failure text of the log line
  };

  explicit RequestReader(Request& request) : request_(request) {}

  // `buffered` starts with the first byte not consumed by earlier calls.
  Step read(std::string_view buffered);
  // The serve loop's read step: reads what `in` holds, takes out what was
  // consumed, and goes on until the request needs more bytes (kNeedBytes),
  // its head asks for the interim answer with "Expect: 100-continue", exactly
  // (kHeadComplete; call again once it has gone), or it is read (kComplete),
  // refused (kFailed) or never began (kEnded). `ended`: the client has closed
  // its side, so `in` holds all there will be.
  Step take(InputBuffer& in, bool ended);
  // The client has closed its side; `buffered` as for read().
  Step end(std::string_view buffered);
  // The room for more of this request was refused for memory: the head or
  // a trailer is answered 431, the body 413.
  Step refuseForMemory();
  const Failure& failure() const { return failure_; }
  // Whether the loop has seen the first byte of this request yet.
  bool started(std::string_view buffered) const { return phase_ != Phase::kHead || !buffered.empty(); }
  // Starts over for the next request on the connection.
  void reset();

 private:
  enum class Phase { kHead, kBodyFraming, kLengthBody, kChunkedBody, kDone };

  Step fail(int status, std::string reason, std::string logText);
  Step fail(int status, std::string reason) {
    std::string logText = reason;
    return fail(status, std::move(reason), std::move(logText));
  }
  Step readBody(std::string_view buffered);
  Step complete(size_t consumed);

  Request& request_;
  Phase phase_ = Phase::kHead;
  HeadReader head_;
  ChunkedDecoder chunked_{kMaxBodyBytes};
  size_t remaining_ = 0;  // of a body of declared length
  bool form_ = false;     // the body of declared length is read as a multipart form
  Failure failure_;
};

}  // namespace http
