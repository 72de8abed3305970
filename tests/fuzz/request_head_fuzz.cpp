// The head reader on arbitrary bytes, read whole and in many arrivals.
//
// Invariants: a complete head lies within the input, ends with its empty
// line, and every view of the record points into the record's own bytes;
// every way of arriving gives what the whole gives, but where an unfinished
// request line showed a byte that no method has, which is refused at once.
#include <functional>
#include <string>
#include <string_view>

#include "base/ascii.h"
#include "fuzz_check.h"
#include "http/header_line.h"
#include "tests/support/arrivals.h"

namespace {

using State = http::ReadProgress::State;

void checkComplete(std::string_view input, const http::ReadProgress& result, const http::Request& req) {
  if (result.state == State::kFailed) FUZZ_CHECK(result.failure.isInvalid() && !result.failure.message().empty());
  if (result.state != State::kComplete) return;
  FUZZ_CHECK(result.consumed <= input.size());
  FUZZ_CHECK(result.consumed <= http::kMaxHeadBytes);
  FUZZ_CHECK(req.head.size() == result.consumed);
  const std::string_view head = input.substr(0, result.consumed);
  FUZZ_CHECK(head.ends_with("\n\n") || head.ends_with("\n\r\n"));
  const std::string_view own = req.head;
  FUZZ_CHECK(!req.method.empty() && fuzz::inside(req.method, own));
  FUZZ_CHECK(!req.target.empty() && fuzz::inside(req.target, own));
  FUZZ_CHECK(req.protocol == "HTTP/1.1" || req.protocol == "HTTP/1.0");
  FUZZ_CHECK(req.contentLength >= -1);
  if (req.chunked) FUZZ_CHECK(req.contentLength == -1);
  if (!req.isHttp11()) FUZZ_CHECK(req.closeFlag || !req.header("Connection").empty());
  for (std::string_view v : {req.host, req.contentType, req.userAgent}) {
    FUZZ_CHECK(fuzz::inside(v, own));
    FUZZ_CHECK(http::validValue(v));
    FUZZ_CHECK(!v.starts_with(' ') && !v.ends_with(' '));
  }
  for (std::string_view t : req.trailerNames) FUZZ_CHECK(!t.empty() && fuzz::inside(t, own));
  for (const auto& [name, value] : req.headers) {
    FUZZ_CHECK(fuzz::inside(name, own) && fuzz::inside(value, own));
    FUZZ_CHECK(name.find_first_of(": \t") == std::string_view::npos);
    FUZZ_CHECK(http::validValue(value));
    FUZZ_CHECK(!value.starts_with(' ') && !value.ends_with(' '));
    FUZZ_CHECK(!base::equalsIgnoreCase(name, "Host") && !base::equalsIgnoreCase(name, "Content-Length"));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The bytes in a buffer of their own, so that a read past them is caught.
  const std::string owned(fuzz::bytes(data, size));
  const std::string_view input = owned;

  http::Request req;
  const http::ReadProgress whole = http::parseRequestHead(input, req);
  checkComplete(input, whole, req);
  const arrivals::HeadOutcome wholeOutcome = arrivals::readHead(input, arrivals::whole(size), req);

  const uint64_t seed = std::hash<std::string_view>()(input);
  for (const arrivals::Plan& plan :
       {arrivals::byteByByte(size), arrivals::randomCuts(size, seed, 3), arrivals::randomCuts(size, seed + 1, 16),
        arrivals::randomCuts(size, seed + 2, 64)}) {
    const arrivals::HeadOutcome split = arrivals::readHead(input, plan, req);
    if (arrivals::refusedEarly(input, plan)) {
      FUZZ_CHECK(split.state == State::kFailed && split.reason == "malformed HTTP request");
    } else {
      FUZZ_CHECK(split == wholeOutcome);
    }
  }
  return 0;
}
