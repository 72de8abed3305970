/*
 * decode() moves through the input one state at a time and advances i only over bytes it has
 * finished with. It returns that count so the caller can drop those bytes. Every count that must
 * survive between calls lives in the decoder: digits, size-line length, the held first byte after
 * a chunk's data, trailer bytes, and how far an unfinished trailer line was searched. Each failure
 * goes through fail(), which leaves the state at kDone, so any later call answers "already ended".
 */
#include "http/chunked.h"

#include <fmt/format.h>

#include <algorithm>

#include "http/header_line.h"
#include "http/hex.h"
#include "serverlog/quote.h"

namespace http {
namespace {

// A character in single quotes, escaped like the log's quoted form.
std::string quoteChar(char c) {
  // serverlog::quote's outer quote characters are swapped for single quotes, so an escaped double
  // quote no longer needs its escape and a bare single quote now does.
  std::string q = serverlog::quote(std::string_view(&c, 1));
  q.front() = '\'';
  q.back() = '\'';
  if (q == "'\\\"'") q = "'\"'";
  if (q == "'''") q = "'\\''";
  return q;
}

std::string unexpectedChar(char found, char expected) {
  return fmt::format("unexpected char {} at the end of chunk size. Expected {}", quoteChar(found), quoteChar(expected));
}

}  // namespace

ReadProgress ChunkedDecoder::fail(base::Status why) {
  state_ = State::kDone;
  return ReadProgress::Failed(std::move(why));
}

base::Status ChunkedDecoder::checkTrailerLine(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    // A line that begins with a blank continues the value before it.
    if (!afterTrailerLine_ || !isBlank(line.front())) return base::Status::Invalid("invalid trailer line");
    const std::string_view more = trimValue(line.substr(1));
    if (!validValue(more)) return base::Status::Invalid("invalid trailer value " + serverlog::quote(more));
    return {};
  }
  const std::string_view name = line.substr(0, colon);
  if (name.find_first_of(" \t") != std::string_view::npos)
    return base::Status::Invalid("invalid trailer key " + serverlog::quote(name));
  const std::string_view value = trimValue(line.substr(colon + 1));
  if (!validValue(value)) return base::Status::Invalid("invalid trailer value " + serverlog::quote(value));
  return {};
}

ReadProgress ChunkedDecoder::decode(std::string_view in, base::CountedBytes& body) {
  size_t i = 0;
  while (i < in.size()) {
    switch (state_) {
      case State::kSize: {
        // The size is built up one hex digit at a time, e.g. "1a" gives 0*16+1 = 1, then 1*16+10 =
        // 26.
        const int digit = hexValue(in[i]);
        // A non-hex byte is not consumed here; kSizeBlanks decides whether it is CR, a blank or an
        // error, so a ';' fails as an unexpected char where '\r' was expected.
        if (digit < 0) {
          if (digits_ == 0) return fail(base::Status::Invalid("empty hex number"));
          state_ = State::kSizeBlanks;
          break;
        }
        // Fifteen digits keep size_ below 16^15 = 2^60, so size_ * 16 cannot overflow 64 bits.
        if (digits_ == 15) return fail(base::Status::Invalid("too large hex number"));
        size_ = size_ * 16 + static_cast<uint64_t>(digit);
        ++digits_;
        ++lineLength_;
        ++i;
        break;
      }
      case State::kSizeBlanks:
        if (in[i] == '\r') {
          state_ = State::kSizeLineFeed;
        } else if (in[i] != ' ') {
          return fail(base::Status::Invalid(unexpectedChar(in[i], '\r')));
        } else if (++lineLength_ > kMaxSizeLine) {
          // Blanks are allowed, but not without end: each one would renew
          // the read wait while the client sends nothing of the body.
          return fail(base::Status::Invalid("too long chunk size line"));
        }
        ++i;
        break;
      case State::kSizeLineFeed:
        if (in[i] != '\n') return fail(base::Status::Invalid(unexpectedChar(in[i], '\n')));
        ++i;
        // Subtracting rather than adding avoids overflow, and total_ never exceeds limit_, so
        // limit_ - total_ cannot wrap; e.g. limit 100, total 90, size 16 > 10 is refused.
        if (size_ > limit_ - total_) return fail(base::Status::TooLarge("body size exceeds the given limit"));
        total_ += size_;
        state_ = size_ == 0 ? State::kTrailer : State::kData;
        inTrailer_ = size_ == 0;
        // The size-line counters start fresh for the next size line; size_ stays as the count of
        // data still to read.
        digits_ = lineLength_ = 0;
        break;
      case State::kData: {
        // The count taken is whatever is smaller: the bytes left in the chunk or the bytes
        // present, so the cast to size_t cannot truncate.
        const size_t take = static_cast<size_t>(std::min<uint64_t>(size_, in.size() - i));
        if (!body.append(in.substr(i, take))) return fail(base::Status::NoMemory());
        i += take;
        size_ -= take;
        if (size_ == 0) state_ = State::kDataEnd;
        break;
      }
      case State::kDataEnd:
        // Both bytes are in before the verdict.
        if (!sawDataEnd_) {
          sawDataEnd_ = true;
          // The first byte is consumed and may leave the input before its partner arrives, so
          // dataEnd_ keeps it for the check.
          dataEnd_ = in[i];
          ++i;
          break;
        }
        if (dataEnd_ != '\r' || in[i] != '\n')
          return fail(base::Status::Invalid("cannot find crlf at the end of chunk"));
        ++i;
        sawDataEnd_ = false;
        state_ = State::kSize;
        break;
      case State::kTrailer: {
        // The search starts past the bytes already searched by earlier calls, keeping the scan
        // linear however the line is split.
        const size_t lf = in.find('\n', i + lineScanned_);
        if (lf == std::string_view::npos) {
          lineScanned_ = in.size() - i;
          // A partial line that has already reached the limit would pass it once its LF arrives,
          // e.g. 1048570 earlier bytes plus 6 pending fails here.
          if (trailerBytes_ + lineScanned_ >= kMaxTrailerBytes)
            return fail(base::Status::TooLarge("trailer size exceeds the given limit"));
          // The unfinished line stays unconsumed, since the decoder holds no bytes; lineScanned_
          // is measured from i.
          return ReadProgress::Incomplete(i);
        }
        lineScanned_ = 0;
        // The byte count includes the LF itself.
        trailerBytes_ += lf + 1 - i;
        if (trailerBytes_ > kMaxTrailerBytes)
          return fail(base::Status::TooLarge("trailer size exceeds the given limit"));
        size_t next = i;
        const std::string_view line = nextLine(in, next);
        i = next;
        // Bytes after the empty line are not consumed and remain for the caller.
        if (line.empty()) {
          state_ = State::kDone;
          return ReadProgress::Complete(i);
        }
        if (base::Status why = checkTrailerLine(line); !why.ok()) return fail(std::move(why));
        afterTrailerLine_ = true;
        break;
      }
      case State::kDone:
        return ReadProgress::Failed(base::Status::Invalid("the body has already ended"));
    }
  }
  // Input ran out mid-state; every byte up to the end was consumed.
  return ReadProgress::Incomplete(i);
}

}  // namespace http
