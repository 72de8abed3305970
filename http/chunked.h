// Decoding a chunked request body as its bytes arrive.
//
// A ChunkedDecoder is given the bytes of the body that it has not consumed
// yet, each time more have arrived. It appends chunk data to the body as it
// goes, consumes what it has finished with, and resumes where it stopped, so
// a body costs time linear in its length however it is split. It holds no
// bytes of its own: a trailer line that has not ended stays unconsumed.
//
// The framing: each chunk begins with a size line of 1 to 15 hexadecimal
// digits, optional blanks and CR LF, at most kMaxSizeLine bytes before the
// CR; its data are followed by CR LF. A size of 0 ends the data; trailer
// lines follow, checked like header lines, up to an empty line, within
// kMaxTrailerBytes in all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/counted_bytes.h"
#include "http/read_progress.h"

namespace http {

class ChunkedDecoder {
 public:
  static constexpr size_t kMaxSizeLine = 64;
  static constexpr size_t kMaxTrailerBytes = 1 << 20;

  // `limit` bounds the sum of the chunk sizes; a size line that would pass
  // it is refused before that chunk's data are needed.
  explicit ChunkedDecoder(size_t limit) : limit_(limit) {}

  // `input` starts with the first byte not consumed by the previous calls.
  // Chunk data are appended to `body`. A failure is malformed framing, a
  // body or trailer over its limit ("too large"; inTrailer() tells which),
  // or room for the body refused (Status::NoMemory).
  // Once it has answered anything but "incomplete", the decoder is done.
  ReadProgress decode(std::string_view input, base::CountedBytes& body);
  bool inTrailer() const { return inTrailer_; }

  // Whether the body may end here when the client closes: right after the
  // last chunk or after a whole trailer line, with nothing unconsumed.
  bool mayEndAt(std::string_view unconsumed) const { return state_ == State::kTrailer && unconsumed.empty(); }

 private:
  enum class State { kSize, kSizeBlanks, kSizeLineFeed, kData, kDataEnd, kTrailer, kDone };

  ReadProgress fail(base::Status why);
  // One complete trailer line, without its line end.
  base::Status checkTrailerLine(std::string_view line);

  size_t limit_;
  State state_ = State::kSize;
  size_t total_ = 0;       // sum of the chunk sizes so far
  uint64_t size_ = 0;      // the chunk being read: its size, then what is left of its data
  size_t lineLength_ = 0;  // digits and blanks of the size line so far
  size_t digits_ = 0;
  bool sawDataEnd_ = false;  // the first byte after a chunk's data has arrived
  char dataEnd_ = 0;         // and this is it
  size_t trailerBytes_ = 0;  // whole trailer lines so far
  size_t lineScanned_ = 0;   // bytes of the unfinished trailer line already searched
  bool afterTrailerLine_ = false;
  bool inTrailer_ = false;
};

}  // namespace http
