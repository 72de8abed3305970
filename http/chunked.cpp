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

ChunkedDecoder::Result ChunkedDecoder::failure(std::string reason) {
  state_ = State::kDone;
  return {Status::kError, 0, std::move(reason)};
}

std::string ChunkedDecoder::checkTrailerLine(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    // A line that begins with a blank continues the value before it.
    if (!afterTrailerLine_ || !isBlank(line.front())) return "invalid trailer line";
    const std::string_view more = trimValue(line.substr(1));
    return validValue(more) ? std::string() : "invalid trailer value " + serverlog::quote(more);
  }
  const std::string_view name = line.substr(0, colon);
  if (name.find_first_of(" \t") != std::string_view::npos) return "invalid trailer key " + serverlog::quote(name);
  const std::string_view value = trimValue(line.substr(colon + 1));
  if (!validValue(value)) return "invalid trailer value " + serverlog::quote(value);
  return {};
}

ChunkedDecoder::Result ChunkedDecoder::decode(std::string_view in, std::string& body) {
  size_t i = 0;
  while (i < in.size()) {
    switch (state_) {
      case State::kSize: {
        const int digit = hexValue(in[i]);
        if (digit < 0) {
          if (digits_ == 0) return failure("empty hex number");
          state_ = State::kSizeBlanks;
          break;
        }
        if (digits_ == 15) return failure("too large hex number");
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
          return failure(unexpectedChar(in[i], '\r'));
        } else if (++lineLength_ > kMaxSizeLine) {
          // Blanks are allowed, but not without end: each one would renew
          // the read wait while the client sends nothing of the body.
          return failure("too long chunk size line");
        }
        ++i;
        break;
      case State::kSizeLineFeed:
        if (in[i] != '\n') return failure(unexpectedChar(in[i], '\n'));
        ++i;
        if (size_ > limit_ - total_) {
          state_ = State::kDone;
          return {Status::kTooLarge, i, {}};
        }
        total_ += size_;
        state_ = size_ == 0 ? State::kTrailer : State::kData;
        digits_ = lineLength_ = 0;
        break;
      case State::kData: {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(size_, in.size() - i));
        body.append(in.substr(i, take));
        i += take;
        size_ -= take;
        if (size_ == 0) state_ = State::kDataEnd;
        break;
      }
      case State::kDataEnd:
        // Both bytes are in before the verdict.
        if (!sawDataEnd_) {
          sawDataEnd_ = true;
          dataEnd_ = in[i];
          ++i;
          break;
        }
        if (dataEnd_ != '\r' || in[i] != '\n') return failure("cannot find crlf at the end of chunk");
        ++i;
        sawDataEnd_ = false;
        state_ = State::kSize;
        break;
      case State::kTrailer: {
        const size_t lf = in.find('\n', i + lineScanned_);
        if (lf == std::string_view::npos) {
          lineScanned_ = in.size() - i;
          if (trailerBytes_ + lineScanned_ >= kMaxTrailerBytes) {
            state_ = State::kDone;
            return {Status::kTrailerTooLarge, i, {}};
          }
          return {Status::kIncomplete, i, {}};
        }
        lineScanned_ = 0;
        trailerBytes_ += lf + 1 - i;
        if (trailerBytes_ > kMaxTrailerBytes) {
          state_ = State::kDone;
          return {Status::kTrailerTooLarge, i, {}};
        }
        size_t next = i;
        const std::string_view line = nextLine(in, next);
        i = next;
        if (line.empty()) {
          state_ = State::kDone;
          return {Status::kComplete, i, {}};
        }
        if (std::string why = checkTrailerLine(line); !why.empty()) return failure(std::move(why));
        afterTrailerLine_ = true;
        break;
      }
      case State::kDone:
        return {Status::kError, 0, "the body has already ended"};
    }
  }
  return {Status::kIncomplete, i, {}};
}

}  // namespace http
