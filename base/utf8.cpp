/*
 * Decodes one UTF-8 sequence under RFC 3629's ranges, and encodes a code point back into bytes.
 */
#include "base/utf8.h"

#include <cstdint>

namespace base {

CodePoint decodeUtf8(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) -> unsigned {
    // 0x100 stands for "past the end" and fails every range check below.
    return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0x100;
  };
  const unsigned lead = byte(0);
  if (lead < 0x80) return {lead, 1};

  std::size_t length = 0;
  char32_t value = 0;
  // The second byte's range also rules out overlong forms, surrogates and
  // code points above U+10FFFF.
  unsigned low = 0x80;
  unsigned high = 0xBF;
  // C0 and C1 could only start overlong two-byte forms, so two-byte leads begin at C2.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    // After ED, a second byte above 9F would give a surrogate, U+D800 to U+DFFF.
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    // After F4, a second byte above 8F would pass U+10FFFF.
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {0, 0};
  }
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned next = byte(i);
    if (next < low || next > high) return {0, 0};
    value = (value << 6) | (next & 0x3F);
    // Only the second byte has a narrowed range; later ones take any continuation byte.
    low = 0x80;
    high = 0xBF;
  }
  // E2 82 AC gives 2, then 0x82, then 0x20AC, with length 3.
  return {value, length};
}

void appendUtf8(std::string& out, char32_t cp) {
  const auto put = [&](std::uint32_t b) { out.push_back(static_cast<char>(b)); };
  if (cp < 0x80) {
    put(cp);
  } else if (cp < 0x800) {
    put(0xC0 | (cp >> 6));
    put(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    put(0xE0 | (cp >> 12));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  } else {
    put(0xF0 | (cp >> 18));
    put(0x80 | ((cp >> 12) & 0x3F));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  }
}

}  // namespace base
