// The chunked-body decoder on arbitrary bytes, whole and in many arrivals,
// and on bodies chunked here from the input.
//
// Invariants: every way of arriving gives what the whole gives; a complete
// body consumes no more than the input and stays within the limit; a smaller
// limit turns exactly the larger bodies into "too large"; whatever is chunked
// here decodes back to its data.
#include <functional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "tests/support/arrivals.h"

namespace {

using State = http::ReadProgress::State;

bool tooLarge(const arrivals::ChunkedOutcome& d) {
  return d.state == State::kFailed && d.reason == "body size exceeds the given limit";
}

constexpr size_t kSmallLimit = 16;

arrivals::ChunkedOutcome decodeWhole(std::string_view input, size_t limit) {
  const arrivals::ChunkedOutcome d = arrivals::decodeChunked(input, arrivals::whole(input.size()), limit);
  if (d.state == State::kComplete) {
    FUZZ_CHECK(d.consumed <= input.size());
    FUZZ_CHECK(d.consumed >= 4);  // at least "0\r\n\n"
    FUZZ_CHECK(input.substr(0, d.consumed).ends_with("\n"));
    FUZZ_CHECK(d.body.size() <= limit);
    FUZZ_CHECK(d.body.size() <= d.consumed);
  }
  FUZZ_CHECK((d.state == State::kFailed) == !d.reason.empty());
  return d;
}

void checkEncoded(std::string_view input) {
  const arrivals::ChunkedOutcome whole = decodeWhole(input, http::kMaxBodyBytes);

  const arrivals::ChunkedOutcome small = decodeWhole(input, kSmallLimit);
  if (whole.state == State::kComplete) {
    if (whole.body.size() <= kSmallLimit)
      FUZZ_CHECK(small == whole);
    else
      FUZZ_CHECK(tooLarge(small));
  } else if (whole.state != State::kIncomplete) {
    // A failure at the large limit is met no later at the small one.
    FUZZ_CHECK(small == whole || tooLarge(small));
  }

  const uint64_t seed = std::hash<std::string_view>()(input);
  const size_t n = input.size();
  for (const arrivals::Plan& plan : {arrivals::byteByByte(n), arrivals::randomCuts(n, seed, 3),
                                     arrivals::randomCuts(n, seed + 1, 16), arrivals::randomCuts(n, seed + 2, 64)})
    FUZZ_CHECK(arrivals::decodeChunked(input, plan) == whole);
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

  const arrivals::ChunkedOutcome d = decodeWhole(encoded, http::kMaxBodyBytes);
  FUZZ_CHECK(d.state == State::kComplete);
  FUZZ_CHECK(d.consumed == length);
  FUZZ_CHECK(d.body == data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string owned(fuzz::bytes(data, size));
  checkEncoded(owned);
  checkRoundTrip(owned);
  return 0;
}
