#include "serverlog/quote.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

using namespace std::literals;

namespace {

// Quotes a copy of input held in a buffer of exactly its size, so that a
// read past the end is caught by the address sanitizer.
std::string quoteExact(std::string_view input) {
  // The buffer holds exactly input.size() bytes and no terminator. An empty input gives a
  // zero-length array, which still yields a valid pointer for the view.
  auto buffer = std::make_unique<char[]>(input.size());
  std::copy(input.begin(), input.end(), buffer.get());
  return serverlog::quote(std::string_view(buffer.get(), input.size()));
}

// Encodes cp as UTF-8 without range checks, choosing the length by the 0x80, 0x800 and 0x10000
// bounds. For example, 0xE9 gives 0xC0|(0xE9>>6) = 0xC3, then 0x80|(0xE9&0x3f) = 0xA9.
std::string encodeUtf8(char32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xc0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xe0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    s += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    s += static_cast<char>(0xf0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    s += static_cast<char>(0x80 | (cp & 0x3f));
  }
  return s;
}

// Valid UTF-8: each sequence decodes to a scalar value whose shortest
// encoding is that very sequence.
bool isValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The sequence length comes from the lead byte's high bits: 110xxxxx gives 2, 1110xxxx gives 3
    // and 11110xxx gives 4. A continuation byte, or a byte of 0xF8 and above, gives 0 and fails.
    const std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    // 0x7f >> len keeps only the lead byte's payload bits: 0x1f for 2 bytes, 0x0f for 3 and 0x07
    // for 4.
    char32_t cp = len == 1 ? b : b & (0x7f >> len);
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3f);
    }
    // Re-encoding rejects overlong forms. For example, 0xC0 0xAF decodes to 0x2F, whose encoding
    // is one byte, so the comparison with the two input bytes fails.
    if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff) || encodeUtf8(cp) != s.substr(i, len)) return false;
    i += len;
  }
  return true;
}

// Inverse of the quoted form; nullopt for anything that is not one.
std::optional<std::string> unquote(std::string_view q) {
  // The form needs a quote at each end, so a lone quote byte is too short.
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < q.size(); ++i) {
    // An unescaped quote inside would end the form early, so it is refused.
    if (q[i] == '"') return std::nullopt;
    if (q[i] != '\\') {
      out += q[i];
      continue;
    }
    // A backslash as the last byte inside the quotes escapes nothing, so the form is refused.
    if (++i == q.size()) return std::nullopt;
    const char kind = q[i];
    switch (kind) {
      case 'a':
        out += '\a';
        continue;
      case 'b':
        out += '\b';
        continue;
      case 'f':
        out += '\f';
        continue;
      case 'n':
        out += '\n';
        continue;
      case 'r':
        out += '\r';
        continue;
      case 't':
        out += '\t';
        continue;
      case 'v':
        out += '\v';
        continue;
      case '"':
      case '\\':
        out += kind;
        continue;
      case 'x':
      case 'u':
      case 'U':
        break;
      default:
        return std::nullopt;
    }
    const std::size_t digits = kind == 'x' ? 2 : kind == 'u' ? 4 : 8;
    if (q.size() - i - 1 < digits) return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t k = 0; k < digits; ++k) {
      const char c = q[++i];
      // Only lowercase hex digits are accepted, so the round-trip tests also require quote to
      // write its escapes in lowercase.
      if (c >= '0' && c <= '9') {
        value = value * 16 + static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        value = value * 16 + static_cast<std::uint32_t>(c - 'a' + 10);
      } else {
        return std::nullopt;
      }
    }
    out += kind == 'x' ? std::string(1, static_cast<char>(value)) : encodeUtf8(value);
  }
  return out;
}

struct Row {
  const char* name;
  std::string_view input;
  std::string_view expected;
};

// Lets gtest show a row by its name in messages instead of printing its bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class QuoteTable : public testing::TestWithParam<Row> {};

TEST_P(QuoteTable, WritesExpectedForm) {
  const Row& row = GetParam();
  // quoteExact puts the input in an exact-size buffer, so any read past its end is caught.
  EXPECT_EQ(quoteExact(row.input), row.expected);
}

// Each row's output is also a well-formed quoted form of its input.
TEST_P(QuoteTable, RoundTrips) {
  const Row& row = GetParam();
  // A nullopt from unquote never equals the string, so any output that unquote refuses fails here.
  EXPECT_EQ(unquote(serverlog::quote(row.input)), std::string(row.input));
}

// Expected values are raw strings: what is shown is what is written.
const Row kRows[] = {
    {"Empty", ""sv, R"("")"sv},
    {"PlainPath", "/docs/a b-c_d.pdf?x=1&y=~"sv, R"("/docs/a b-c_d.pdf?x=1&y=~")"sv},
    {"NulInPath", "/a\0"sv, R"("/a\x00")"sv},
    {"QuoteAndBackslash", R"(a"b\c)"sv, R"("a\"b\\c")"sv},
    {"SingleQuoteUnchanged", "it's"sv, R"("it's")"sv},
    {"NamedEscapes", "\a\b\f\n\r\t\v"sv, R"("\a\b\f\n\r\t\v")"sv},
    {"NamedEscapesBetweenText", "x\ny\tz"sv, R"("x\ny\tz")"sv},
    {"OtherControls", "\x01\x06\x0e\x1b\x1f"sv, R"("\x01\x06\x0e\x1b\x1f")"sv},
    {"Delete",
     "a\x7f"
     "b"sv,
     R"("a\x7fb")"sv},
    {"C1ControlIsCharacter", "\xc2\x80\xc2\x9f"sv, R"("\u0080\u009f")"sv},

    {"LoneContinuation", "\x80"sv, R"("\x80")"sv},
    {"ContinuationsAfterText",
     "a\xbf\x80"
     "b"sv,
     R"("a\xbf\x80b")"sv},
    {"InvalidLeadBytes", "\xc0\xc1\xf5\xf8\xfe\xff"sv, R"("\xc0\xc1\xf5\xf8\xfe\xff")"sv},
    {"TruncatedAtEnd", "\xe6\x96"sv, R"("\xe6\x96")"sv},
    {"TruncatedFourAtEnd", "\xf0\x9f\x98"sv, R"("\xf0\x9f\x98")"sv},
    {"TruncatedBeforeAscii",
     "\xe6\x96"
     "A"sv,
     R"("\xe6\x96A")"sv},
    {"TruncatedBeforeValid", "\xc3\xe6\x96\x87"sv, R"("\xc3文")"sv},
    {"LeadFollowedByLead", "\xf0\xc3\xa9"sv, R"("\xf0é")"sv},
    {"OverlongTwo", "\xc0\xaf"sv, R"("\xc0\xaf")"sv},
    {"OverlongThree", "\xe0\x80\xaf\xe0\x9f\xbf"sv, R"("\xe0\x80\xaf\xe0\x9f\xbf")"sv},
    {"OverlongFour", "\xf0\x8f\xbf\xbf"sv, R"("\xf0\x8f\xbf\xbf")"sv},
    {"SurrogateLow", "\xed\xa0\x80"sv, R"("\xed\xa0\x80")"sv},
    {"SurrogateHigh", "\xed\xbf\xbf"sv, R"("\xed\xbf\xbf")"sv},
    {"SurrogatePair", "\xed\xa0\xbd\xed\xb8\x80"sv, R"("\xed\xa0\xbd\xed\xb8\x80")"sv},
    {"AboveMax", "\xf4\x90\x80\x80"sv, R"("\xf4\x90\x80\x80")"sv},
    {"AboveMaxF5", "\xf5\x80\x80\x80"sv, R"("\xf5\x80\x80\x80")"sv},

    {"SmallestThreeByte", "\xe0\xa0\x80"sv, "\"\xe0\xa0\x80\""sv},         // U+0800 SAMARITAN LETTER ALAF
    {"LastBeforeSurrogates", "\xed\x9f\xbb"sv, "\"\xed\x9f\xbb\""sv},      // U+D7FB
    {"SmallestFourByte", "\xf0\x90\x80\x80"sv, "\"\xf0\x90\x80\x80\""sv},  // U+10000
    {"Letters", "é文Ωж"sv, R"("é文Ωж")"sv},
    {"CombiningMark", "e\xcc\x81"sv, "\"e\xcc\x81\""sv},  // U+0301
    {"Symbols", "€©→√"sv, R"("€©→√")"sv},
    {"Emoji", "😀🎉"sv, R"("😀🎉")"sv},
    {"ReplacementCharacter", "\xef\xbf\xbd"sv, "\"\xef\xbf\xbd\""sv},
    {"IdeographRange", "\xe4\xb8\x80文\xe9\xbf\xbf"sv, "\"\xe4\xb8\x80文\xe9\xbf\xbf\""sv},  // U+4E00, U+6587, U+9FFF
    {"HangulRange", "가한\xed\x9e\xa3"sv, "\"가한\xed\x9e\xa3\""sv},                         // U+AC00, U+D55C, U+D7A3
    {"IdeographExtB", "\xf0\xa0\x80\x80𠮷\xf0\xaa\x9b\x9f"sv,
     "\"\xf0\xa0\x80\x80𠮷\xf0\xaa\x9b\x9f\""sv},  // U+20000, U+20BB7, U+2A6DF

    {"NoBreakSpace",
     "a\xc2\xa0"
     "b"sv,
     R"("a\u00a0b")"sv},
    {"SoftHyphen", "\xc2\xad"sv, R"("\u00ad")"sv},
    {"ZeroWidthSpace", "\xe2\x80\x8b"sv, R"("\u200b")"sv},
    {"LineAndParagraphSeparator", "\xe2\x80\xa8\xe2\x80\xa9"sv, R"("\u2028\u2029")"sv},
    {"IdeographicSpace", "\xe3\x80\x80"sv, R"("\u3000")"sv},
    {"ByteOrderMark", "\xef\xbb\xbf"sv, R"("\ufeff")"sv},
    {"PrivateUse", "\xee\x80\x80\xef\xa3\xbf"sv, R"("\ue000\uf8ff")"sv},
    {"UnassignedBmp", "\xcd\xb8"sv, R"("\u0378")"sv},
    {"AfterHangulRange", "\xed\x9e\xa4"sv, R"("\ud7a4")"sv},
    {"Noncharacter", "\xef\xbf\xbf"sv, R"("\uffff")"sv},
    {"AfterIdeographExtB", "\xf0\xaa\x9b\xa0"sv, R"("\U0002a6e0")"sv},
    {"TagCharacter", "\xf3\xa0\x80\x81"sv, R"("\U000e0001")"sv},
    {"PrivateUsePlanes", "\xf3\xb0\x80\x80\xf4\x8f\xbf\xbf"sv, R"("\U000f0000\U0010ffff")"sv},
    {"UnassignedPlane", "\xf0\xbf\xbf\xbf"sv, R"("\U0003ffff")"sv},
    {"EscapedBetweenPrintable", "文\xe2\x80\x8b文"sv, R"("文\u200b文")"sv},
};

// Each instance is named after its row, so row names must be unique and made only of letters,
// digits and underscores, as gtest requires of parameter names.
INSTANTIATE_TEST_SUITE_P(Rows, QuoteTable, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& row) { return std::string(row.param.name); });

// The output is ASCII-safe text: no raw control byte, valid UTF-8, and it
// decodes back to the exact input.
void expectWellFormed(std::string_view input) {
  const std::string q = quoteExact(input);
  // Bytes below 0x20, and 0x7F, count as raw controls. Comparing c with 0x7f works whether char is
  // signed or not.
  const bool noControls =
      std::none_of(q.begin(), q.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  // These assertions stop at the first broken invariant. The loops below wrap each call in
  // ASSERT_NO_FATAL_FAILURE, so the whole test stops there too.
  ASSERT_TRUE(noControls) << q;
  ASSERT_TRUE(isValidUtf8(q)) << q;
  ASSERT_EQ(unquote(q), std::string(input)) << q;
}

TEST(Quote, EveryShortByteStringIsWellFormed) {
  expectWellFormed("");
  // Covers all 256 one-byte strings, each checked 256 times, and all 65,536 two-byte strings.
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      const char s[] = {static_cast<char>(a), static_cast<char>(b)};
      ASSERT_NO_FATAL_FAILURE(expectWellFormed(std::string_view(s, 1)));
      ASSERT_NO_FATAL_FAILURE(expectWellFormed(std::string_view(s, 2)));
    }
  }
  // Three-byte strings whose lead byte has a restricted second byte.
  for (int a : {0xe0, 0xed, 0xf0, 0xf4}) {
    // Four lead bytes times 65,536 byte pairs gives 262,144 three-byte strings.
    for (int b = 0; b < 256; ++b) {
      for (int c = 0; c < 256; ++c) {
        const char s[] = {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)};
        ASSERT_NO_FATAL_FAILURE(expectWellFormed(std::string_view(s, 3)));
      }
    }
  }
}

// Every scalar value is either copied whole or written as its own \u/\U
// escape; never split into \x bytes.
TEST(Quote, EveryScalarValueIsOneUnit) {
  // Each scalar value from 0x80 up is quoted alone. Values below 0x80 are single bytes, already
  // covered by the exhaustive short-string test.
  for (char32_t cp = 0x80; cp <= 0x10ffff; ++cp) {
    // Jumps over the surrogates 0xD800 to 0xDFFF, which are not scalar values.
    if (cp == 0xd800) cp = 0xe000;
    const std::string utf8 = encodeUtf8(cp);
    const std::string q = serverlog::quote(utf8);
    // A character copied whole passes without further checks; the only other form allowed is its
    // single escape.
    if (q == '"' + utf8 + '"') continue;
    char expected[16];
    std::snprintf(expected, sizeof expected, cp <= 0xffff ? "\"\\u%04x\"" : "\"\\U%08x\"", static_cast<unsigned>(cp));
    ASSERT_EQ(q, expected) << "U+" << std::hex << static_cast<unsigned>(cp);
  }
}

TEST(Quote, AppendQuotedKeepsExistingText) {
  std::string out = "path=";
  // appendQuoted adds to out without clearing it. These two calls leave "path=" followed by two
  // forms, the second being an empty pair of quotes.
  serverlog::appendQuoted(out, "/a\0"sv);
  serverlog::appendQuoted(out, "");
  EXPECT_EQ(out, R"(path="/a\x00""")");
}

TEST(Quote, LongInputMixingRunsAndEscapes) {
  std::string input, expected = "\"";
  // Each of the 1000 repetitions mixes a plain run, a multi-byte character, a named escape and a
  // lone byte escaped as \xff. The long input therefore alternates copied runs and escapes many
  // times within one exact-size buffer.
  for (int i = 0; i < 1000; ++i) {
    input += "abc/文\n\xff";
    expected += R"(abc/文\n\xff)";
  }
  expected += '"';
  EXPECT_EQ(quoteExact(input), expected);
}

}  // namespace
