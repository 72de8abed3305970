// http::parseQuery, decodeQueryPart and queryEscape on arbitrary bytes.
//
// Invariants: decoding never lengthens a part and leaves one without "%"
// and "+" as it is; parsing yields no pair that is empty on both sides and
// at most one pair per "&"-separated piece, each decoded from its piece;
// escaping keeps only unreserved bytes, "+" and "%XX", and decoding an
// escaped text gives it back; a query built from escaped halves of the
// input parses back to them.
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "http/query.h"

namespace {

bool isUnreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool isUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(fuzz::bytes(data, size));

  const std::string decoded = http::decodeQueryPart(input);
  FUZZ_CHECK(decoded.size() <= input.size());
  if (input.find_first_of("%+") == std::string::npos) FUZZ_CHECK(decoded == input);

  const http::QueryArgs args = http::parseQuery(input);
  size_t pieces = 1;
  for (char c : input) pieces += c == '&';
  FUZZ_CHECK(args.size() <= pieces);
  {
    // Each pair comes from the next non-empty piece, in order.
    std::string_view rest = input;
    size_t next = 0;
    for (;;) {
      const size_t amp = rest.find('&');
      const std::string_view piece = rest.substr(0, amp);
      const size_t eq = piece.find('=');
      const std::string key = http::decodeQueryPart(piece.substr(0, eq));
      const std::string value = eq == std::string_view::npos ? "" : http::decodeQueryPart(piece.substr(eq + 1));
      if (!key.empty() || !value.empty()) {
        FUZZ_CHECK(next < args.size() && args[next].first == key && args[next].second == value);
        ++next;
      }
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
    FUZZ_CHECK(next == args.size());
  }
  for (const auto& [key, value] : args) FUZZ_CHECK(!key.empty() || !value.empty());

  const std::string escaped = http::queryEscape(input);
  for (size_t i = 0; i < escaped.size(); ++i) {
    const char c = escaped[i];
    if (c == '%') {
      FUZZ_CHECK(i + 2 < escaped.size() && isUpperHex(escaped[i + 1]) && isUpperHex(escaped[i + 2]));
      i += 2;
    } else {
      FUZZ_CHECK(c == '+' || isUnreserved(c));
    }
  }
  FUZZ_CHECK(http::decodeQueryPart(escaped) == input);

  const std::string key = input.substr(0, size / 2), value = input.substr(size / 2);
  const http::QueryArgs built =
      http::parseQuery("a=1&" + http::queryEscape(key) + "=" + http::queryEscape(value) + "&");
  FUZZ_CHECK(http::queryValue(built, "a") == "1");
  if (key.empty() && value.empty()) {
    FUZZ_CHECK(built.size() == 1);
  } else {
    FUZZ_CHECK(built.size() == 2 && built[1].first == key && built[1].second == value);
    if (key != "a") FUZZ_CHECK(http::queryValue(built, key) == value);
  }
  return 0;
}
