// http::decodeChunked on arbitrary bytes, whole and in two arrivals, and on
// bodies chunked here from the input.
//
// Invariants: a complete body consumes no more than the input and its data
// stays within the limit; a smaller limit turns exactly the larger bodies
// into TooLarge; every prefix of a complete body that is shorter than it is
// Incomplete, and any longer prefix gives the same body; a prefix's error or
// TooLarge stays so; whatever is chunked here decodes back to its data.
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "http/chunked.h"

namespace {

using Status = http::ChunkedResult::Status;

struct Decoded {
  http::ChunkedResult result;
  std::string body;
};

Decoded decode(std::string_view encoded, size_t limit) {
  // The bytes in a buffer of their own, so that a read past them is caught.
  const std::string owned(encoded);
  Decoded d;
  d.body = "left over from an earlier request";
  d.result = http::decodeChunked(owned, limit, d.body);
  if (d.result.status == Status::Complete) {
    FUZZ_CHECK(d.result.consumed <= encoded.size());
    FUZZ_CHECK(d.result.consumed >= 4);  // at least "0\r\n\n"
    FUZZ_CHECK(encoded.substr(0, d.result.consumed).ends_with("\n"));
    FUZZ_CHECK(d.body.size() <= limit);
    FUZZ_CHECK(d.body.size() <= d.result.consumed);
  } else {
    FUZZ_CHECK(d.result.consumed == 0);
  }
  FUZZ_CHECK((d.result.status == Status::Error) == !d.result.reason.empty());
  return d;
}

bool same(const Decoded& a, const Decoded& b) {
  if (a.result.status != b.result.status || a.result.reason != b.result.reason) return false;
  if (a.result.status != Status::Complete) return true;
  return a.result.consumed == b.result.consumed && a.body == b.body;
}

constexpr size_t kSmallLimit = 16;

void checkEncoded(std::string_view input) {
  const Decoded whole = decode(input, http::kMaxBodyBytes);

  const Decoded small = decode(input, kSmallLimit);
  if (whole.result.status == Status::Complete) {
    if (whole.body.size() <= kSmallLimit)
      FUZZ_CHECK(same(small, whole));
    else
      FUZZ_CHECK(small.result.status == Status::TooLarge);
  } else if (whole.result.status != Status::Incomplete) {
    // An error or TooLarge at the large limit is met no later at the small one.
    FUZZ_CHECK(small.result.status == whole.result.status || small.result.status == Status::TooLarge);
  }

  // Two arrivals: split before and after each LF, and in the middle.
  std::vector<size_t> splits{input.size() / 2};
  if (whole.result.status == Status::Complete) splits.push_back(whole.result.consumed - 1);
  for (size_t at = input.find('\n'); at != std::string_view::npos && splits.size() < 64;
       at = input.find('\n', at + 1)) {
    splits.push_back(at);
    splits.push_back(at + 1);
  }
  for (size_t split : splits) {
    if (split >= input.size()) continue;
    const Decoded first = decode(input.substr(0, split), http::kMaxBodyBytes);
    switch (first.result.status) {
      case Status::Incomplete:
        break;
      case Status::Complete:
      case Status::Error:
      case Status::TooLarge:
        FUZZ_CHECK(same(first, whole));
        break;
    }
    if (whole.result.status == Status::Complete && split < whole.result.consumed)
      FUZZ_CHECK(first.result.status == Status::Incomplete);
  }

  // A client that closes right after the last chunk: the connection adds the
  // missing line end and decodes again.
  if (whole.result.status == Status::Incomplete) decode(std::string(input) + "\r\n", http::kMaxBodyBytes);
}

// The input's bytes as a body, cut into chunks whose sizes come from the
// bytes themselves, with size lines in varying forms, and a trailer.
void checkRoundTrip(std::string_view data) {
  std::string encoded;
  size_t at = 0;
  unsigned form = 0;
  while (at < data.size()) {
    const auto b = static_cast<unsigned char>(data[at]);
    const size_t n = std::min<size_t>(data.size() - at, 1 + b % 23);
    const char* digits = (form & 1) ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string size;
    for (size_t v = n; v > 0; v /= 16) size.insert(size.begin(), digits[v % 16]);
    if (form & 2) size.insert(0, "00");
    if (form & 4) size += "  ";
    encoded += size + "\r\n";
    encoded.append(data.substr(at, n));
    encoded += "\r\n";
    at += n;
    ++form;
  }
  encoded += "0\r\n";
  if (data.size() % 3 == 1) encoded += "X-Trailer: 1\r\n";
  encoded += "\r\n";
  const size_t length = encoded.size();
  encoded += "GET / HTTP/1.1\r\n";  // a pipelined request after the body

  const Decoded d = decode(encoded, http::kMaxBodyBytes);
  FUZZ_CHECK(d.result.status == Status::Complete);
  FUZZ_CHECK(d.result.consumed == length);
  FUZZ_CHECK(d.body == data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::bytes(data, size);
  checkEncoded(input);
  checkRoundTrip(input);
  return 0;
}
