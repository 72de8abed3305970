#include "staticfiles/lower_case.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>

#include "base/ascii.h"
#include "base/utf8.h"

namespace staticfiles {
namespace {

// The Unicode case tables come from the C library's built-in C.UTF-8 locale,
// used through the *_l functions so the process locale is never touched.
// Without it only ASCII letters are folded.
locale_t unicodeLocale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return locale;
}

char32_t lowerCodePoint(char32_t cp) {
  if (cp < 0x80) return static_cast<char32_t>(base::toLower(static_cast<char>(cp)));
  const locale_t locale = unicodeLocale();
  if (locale == locale_t{}) return cp;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), locale));
}

}  // namespace

std::string toLowerCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return base::toLower(text);
  for (std::size_t at = 0; at < text.size();) {
    if (const base::CodePoint cp = base::decodeUtf8(text, at); cp.length > 0) {
      base::appendUtf8(out, lowerCodePoint(cp.value));
      at += cp.length;
    } else {
      out.push_back(text[at++]);
    }
  }
  return out;
}

}  // namespace staticfiles
