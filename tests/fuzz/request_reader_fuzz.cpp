// The request reader on arbitrary bytes, whole and in many arrivals, with
// and without the client closing after them.
//
// Invariants: every way of arriving gives the verdict the whole gives, but
// where an unfinished request line showed a byte that no method has (refused
// at once); a request never takes more bytes than arrived, and its body
// stays within the limit; a failure names its reason.
#include <functional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "tests/support/arrivals.h"

namespace {

using Outcome = arrivals::RequestOutcome;

void check(std::string_view input, bool closeAtEnd) {
  const size_t n = input.size();
  const Outcome whole = arrivals::readRequest(input, arrivals::whole(n), closeAtEnd);
  FUZZ_CHECK(whole.consumed <= n);
  FUZZ_CHECK(whole.body.size() <= http::kMaxBodyBytes);
  if (whole.kind == Outcome::kFailed) FUZZ_CHECK(!whole.reason.empty() && !whole.logText.empty());
  FUZZ_CHECK(whole.interim <= 1);

  const uint64_t seed = std::hash<std::string_view>()(input) + closeAtEnd;
  for (const arrivals::Plan& plan : {arrivals::byteByByte(n), arrivals::randomCuts(n, seed, 3),
                                     arrivals::randomCuts(n, seed + 1, 16), arrivals::randomCuts(n, seed + 2, 64)}) {
    const Outcome split = arrivals::readRequest(input, plan, closeAtEnd);
    if (arrivals::refusedEarly(input, plan)) {
      FUZZ_CHECK(split.kind == Outcome::kFailed && split.reason == "malformed HTTP request");
    } else {
      FUZZ_CHECK(split.sameVerdict(whole));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string owned(fuzz::bytes(data, size));
  check(owned, false);
  check(owned, true);
  return 0;
}
