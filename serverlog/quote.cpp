/*
 * Builds the quoted form of a byte string in one pass. Runs of plain ASCII are copied whole, and
 * other ASCII bytes get a named or two-digit hex escape. Non-ASCII bytes are decoded as UTF-8 and
 * then copied, escaped by code point, or escaped byte by byte when invalid. Whether a character is
 * printable comes from sorted range tables that are checked at compile time.
 */
#include "serverlog/quote.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "base/utf8.h"

namespace serverlog {
namespace {

struct BmpRange {
  std::uint16_t first, last;
};
struct AstralRange {
  std::uint32_t first, last;
};

#include "serverlog/printable_table.inc"

// Each range must be non-empty, ranges must ascend, and neighbours must leave a gap: [0x41,0x5a]
// followed by [0x5b,0x60] fails, because touching ranges belong merged into one.
template <class Range, std::size_t N>
constexpr bool wellFormed(const Range (&ranges)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    if (ranges[i].first > ranges[i].last) return false;
    if (i > 0 && ranges[i - 1].last + 1 >= ranges[i].first) return false;
  }
  return true;
}
static_assert(wellFormed(kPrintableBmp), "printable table: ranges not sorted or not merged");
static_assert(wellFormed(kPrintableAstral), "printable table: ranges not sorted or not merged");
// Keeps the split in isPrintable consistent: every astral range lies above U+FFFF and no higher
// than U+10FFFF.
static_assert(std::size(kPrintableAstral) == 0 || kPrintableAstral[0].first > 0xffff);
static_assert(std::size(kPrintableAstral) == 0 || std::rbegin(kPrintableAstral)->last <= 0x10ffff);

template <class Range, std::size_t N>
bool inRanges(const Range (&ranges)[N], char32_t cp) {
  // The first range not wholly below cp is the only one that can hold it.
  const auto* it =
      std::lower_bound(std::begin(ranges), std::end(ranges), cp, [](const Range& r, char32_t c) { return r.last < c; });
  // lower_bound gives the first range whose last is at least cp, and cp is inside only if that
  // range also starts at or below it: 0x50 hits [0x41,0x5a] but misses [0x60,0x7a].
  return it != std::end(ranges) && it->first <= cp;
}

// cp is a non-ASCII scalar value.
bool isPrintable(char32_t cp) { return cp <= 0xffff ? inRanges(kPrintableBmp, cp) : inRanges(kPrintableAstral, cp); }

// Bytes that are written as they are: printable ASCII except '"' and '\'.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int b = 0x20; b < 0x7f; ++b) plain[b] = b != '"' && b != '\\';
  return plain;
}();

constexpr char kHexDigits[] = "0123456789abcdef";

void appendEscape(std::string& out, char kind, std::uint32_t value, int digits) {
  out.push_back('\\');
  out.push_back(kind);
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out.push_back(kHexDigits[(value >> shift) & 0xf]);
  }
}

// Escape for an ASCII byte that is not plain.
void appendAsciiEscape(std::string& out, unsigned char b) {
  char named = 0;
  switch (b) {
    case '\a':
      named = 'a';
      break;
    case '\b':
      named = 'b';
      break;
    case '\f':
      named = 'f';
      break;
    case '\n':
      named = 'n';
      break;
    case '\r':
      named = 'r';
      break;
    case '\t':
      named = 't';
      break;
    case '\v':
      named = 'v';
      break;
    case '"':
      named = '"';
      break;
    case '\\':
      named = '\\';
      break;
    default:
      appendEscape(out, 'x', b, 2);
      return;
  }
  out.push_back('\\');
  out.push_back(named);
}

}  // namespace

void appendQuoted(std::string& out, std::string_view bytes) {
  // Sized for the usual case of nothing escaped plus the two quotes; escapes grow the string
  // further.
  out.reserve(out.size() + bytes.size() + 2);
  out.push_back('"');
  const auto* const begin = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* p = begin;
  const auto* const end = p + bytes.size();
  while (p != end) {
    // Copy the longest run of plain bytes in one go.
    const auto* run = p;
    while (p != end && kPlain[*p]) ++p;
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p == end) break;

    if (*p < 0x80) {
      appendAsciiEscape(out, *p);
      ++p;
      continue;
    }
    const base::CodePoint d = base::decodeUtf8(bytes, static_cast<std::size_t>(p - begin));
    // A length of zero marks an invalid sequence, and only its first byte is escaped, so 0xC3
    // followed by 'a' gives \xc3 and then a.
    if (d.length == 0) {
      appendEscape(out, 'x', *p, 2);
      ++p;  // decoding resumes at the very next byte
    } else {
      if (isPrintable(d.value)) {
        out.append(reinterpret_cast<const char*>(p), d.length);
      } else if (d.value <= 0xffff) {
        appendEscape(out, 'u', d.value, 4);
      } else {
        appendEscape(out, 'U', d.value, 8);
      }
      p += d.length;
    }
  }
  out.push_back('"');
}

std::string quote(std::string_view bytes) {
  std::string out;
  appendQuoted(out, bytes);
  return out;
}

}  // namespace serverlog
