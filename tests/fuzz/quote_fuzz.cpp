// serverlog::quote and appendQuoted on arbitrary bytes.
//
// Invariants: the quoted form is valid UTF-8 between two double quotes,
// holds no control byte, has every quote and backslash inside escaped, and
// reads back to the original bytes; appending adds exactly the quoted form.
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "serverlog/quote.h"

namespace {

// Length of the valid UTF-8 sequence at `at`, or 0 when there is none.
size_t utf8Length(std::string_view s, size_t at, char32_t& cp) {
  // Positions past the end read as 0x100, whose top bits are not 10, so a sequence cut short by
  // the end of the view fails the continuation test below and yields 0.
  const auto byte = [&](size_t i) -> unsigned {
    return at + i < s.size() ? static_cast<unsigned char>(s[at + i]) : 0x100;
  };
  const unsigned lead = byte(0);
  if (lead < 0x80) {
    cp = lead;
    return 1;
  }
  size_t n = 0;
  // Leads 0xc0, 0xc1 and 0xf5 and above are refused here, since they could only start overlong
  // forms or code points above 0x10ffff.
  if (lead >= 0xc2 && lead <= 0xdf)
    n = 2;
  else if (lead >= 0xe0 && lead <= 0xef)
    n = 3;
  else if (lead >= 0xf0 && lead <= 0xf4)
    n = 4;
  else
    return 0;
  // Keeps the payload bits of the lead byte: 5, 4 or 3 of them for sequences of 2, 3 or 4 bytes.
  cp = lead & (n == 2 ? 0x1f : n == 3 ? 0x0f : 0x07);
  for (size_t i = 1; i < n; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i) & 0x3f);
  }
  const char32_t least = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
  // Rejects overlong forms, code points above 0x10ffff, and surrogates; for example e0 80 80
  // decodes to 0, below 0x800, and gives 0.
  if (cp < least || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  // An upper-case hex digit therefore fails the check in unquote.
  return -1;  // the quoted form writes lower case only
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
    return;
  }
  // For example, cp 0xe9 has length 2: the lead is 0xc0 | (0xe9 >> 6) = 0xc3 and the next byte is
  // 0x80 | 0x29 = 0xa9.
  const int length = cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
  constexpr unsigned kLead[] = {0, 0, 0xc0, 0xe0, 0xf0};
  out += static_cast<char>(kLead[length] | (cp >> (6 * (length - 1))));
  for (int i = length - 2; i >= 0; --i) out += static_cast<char>(0x80 | ((cp >> (6 * i)) & 0x3f));
}

// Reads a quoted form back; aborts on anything the form never holds.
std::string unquote(std::string_view q) {
  FUZZ_CHECK(q.size() >= 2 && q.front() == '"' && q.back() == '"');
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (size_t i = 0; i < q.size();) {
    char32_t cp = 0;
    const size_t n = utf8Length(q, i, cp);
    FUZZ_CHECK(n > 0);
    // Applies to each decoded code point, so a raw control byte, DEL or unescaped quote anywhere
    // between the outer quotes stops the run.
    FUZZ_CHECK(cp >= 0x20 && cp != 0x7f && cp != '"');
    if (cp != '\\') {
      out.append(q.substr(i, n));
      i += n;
      continue;
    }
    FUZZ_CHECK(i + 1 < q.size());
    const char kind = q[i + 1];
    i += 2;
    size_t digits = 0;
    switch (kind) {
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case 'x':
        digits = 2;
        break;
      case 'u':
        digits = 4;
        break;
      case 'U':
        digits = 8;
        break;
      default:
        FUZZ_CHECK(!"unknown escape");
    }
    if (digits == 0) continue;
    FUZZ_CHECK(i + digits <= q.size());
    char32_t value = 0;
    for (size_t d = 0; d < digits; ++d) {
      const int h = hexDigit(q[i + d]);
      FUZZ_CHECK(h >= 0);
      value = value * 16 + static_cast<char32_t>(h);
    }
    i += digits;
    if (kind == 'x') {
      // A \x escape stands for a byte that needs no letter escape and is not printable ASCII, such
      // as a byte outside valid UTF-8.
      FUZZ_CHECK(value < 0x20 || value >= 0x7f);
      FUZZ_CHECK(value != '\a' && value != '\b' && value != '\f' && value != '\n' && value != '\r' && value != '\t' &&
                 value != '\v');
      out += static_cast<char>(value);
    } else {
      FUZZ_CHECK(value >= 0x80 && value <= 0x10ffff && !(value >= 0xd800 && value <= 0xdfff));
      FUZZ_CHECK((kind == 'u') == (value <= 0xffff));
      appendUtf8(out, value);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(fuzz::bytes(data, size));
  const std::string quoted = serverlog::quote(input);
  FUZZ_CHECK(unquote(quoted) == input);

  std::string appended = "prefix ";
  serverlog::appendQuoted(appended, input);
  FUZZ_CHECK(appended == "prefix " + quoted);
  return 0;
}
