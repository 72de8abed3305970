// staticfiles::parseIfModifiedSince on arbitrary bytes, with a fixed zone
// lookup in place of the host's, and base::formatImfDate read back.
//
// Invariants: a time read is within the four-digit years give or take a
// day; a value in the form the service writes reads back to what it says
// and the names' case does not matter; any time in range written by
// base::formatImfDate reads back to itself.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/imf_date.h"
#include "fuzz_check.h"
#include "staticfiles/http_date.h"

namespace {

constexpr std::int64_t kFirstWritable = -62167219200;  // 0000-01-01T00:00:00Z
constexpr std::int64_t kLastWritable = 253402300799;   // 9999-12-31T23:59:59Z
constexpr std::int64_t kDay = 86400;

// A few names with fixed offsets; one that depends on the clock.
std::optional<std::int32_t> zone(std::string_view name, std::int64_t clock) {
  if (name == "CET") return 3600;
  if (name == "CEST") return 7200;
  if (name == "EST") return -5 * 3600;
  if (name == "ChST") return 10 * 3600;
  if (name == "WITA") return 8 * 3600;
  if (name == "GMT+1") return 3600;
  if (name == "PXT") return clock < 0 ? -8 * 3600 : -7 * 3600;
  return std::nullopt;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(fuzz::bytes(data, size));
  const std::optional<std::int64_t> t = staticfiles::parseIfModifiedSince(input, zone);
  if (t) {
    FUZZ_CHECK(*t >= kFirstWritable - kDay && *t <= kLastWritable + kDay);

    // The day and month names in other cases read the same.
    std::string cased = input;
    for (size_t i = 0; i < 3; ++i) cased[i] = lower(cased[i]);
    for (size_t i = 8; i < 11 && i < cased.size(); ++i) cased[i] = upper(cased[i]);
    FUZZ_CHECK(staticfiles::parseIfModifiedSince(cased, zone) == t);

    // A value in the service's own form says what the time is.
    if (input.size() == 29 && input.ends_with(" GMT")) {
      const std::string written = base::formatImfDate(*t);
      FUZZ_CHECK(written.size() == 29);
      for (size_t i = 5; i < 29; ++i) FUZZ_CHECK(lower(written[i]) == lower(input[i]));
    }
  }

  // The first bytes as a time, written and read back.
  std::int64_t seconds = 0;
  std::memcpy(&seconds, data, std::min(size, sizeof seconds));
  const std::string written = base::formatImfDate(seconds);
  FUZZ_CHECK(written.size() == 29 && written.ends_with(" GMT"));
  const std::int64_t expected = std::clamp(seconds, kFirstWritable, kLastWritable);
  FUZZ_CHECK(staticfiles::parseIfModifiedSince(written, zone) == expected);
  return 0;
}
