/*
 * Reads text as UTF-8 characters through base::decodeUtf8, where a byte that starts no valid
 * sequence is one kInvalid character. The skip, trim and replace helpers all walk forward
 * character by character, so a two-byte blank like U+00A0 is judged whole and never split.
 */
#include "envfile/text.h"

#include "base/utf8.h"

namespace envfile {

Char charAt(std::string_view text, std::size_t at) {
  const base::CodePoint cp = base::decodeUtf8(text, at);
  // Taking one byte lets a scan pick up again at the very next byte.
  if (cp.length == 0) return {Char::kInvalid, 1};
  return {cp.value, cp.length};
}

bool isBlank(char32_t code) {
  switch (code) {
    case 0x09:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
      return true;
    default:
      return false;
  }
}

bool isWhiteSpace(char32_t code) {
  return isBlank(code) || code == 0x0A || code == 0x1680 || (code >= 0x2000 && code <= 0x200A) || code == 0x2028 ||
         code == 0x2029 || code == 0x202F || code == 0x205F || code == 0x3000;
}

namespace {

std::size_t skipWhile(std::string_view text, std::size_t at, bool (*spacing)(char32_t)) {
  while (at < text.size()) {
    const Char c = charAt(text, at);
    if (!spacing(c.code)) break;
    at += c.size;
  }
  return at;
}

// Where the last character that is not spacing ends; 0 if there is none.
std::size_t endOfContent(std::string_view text, bool (*spacing)(char32_t)) {
  // Scanning forward, not back, keeps the boundaries that decodeUtf8 finds.
  std::size_t end = 0;
  for (std::size_t at = 0; at < text.size();) {
    const Char c = charAt(text, at);
    at += c.size;
    if (!spacing(c.code)) end = at;
  }
  return end;
}

}  // namespace

std::size_t skipBlanks(std::string_view text, std::size_t at) { return skipWhile(text, at, isBlank); }

std::size_t skipWhiteSpace(std::string_view text, std::size_t at) { return skipWhile(text, at, isWhiteSpace); }

std::string_view trimBlanks(std::string_view text) {
  text.remove_prefix(skipBlanks(text, 0));
  // For " a\xC2\xA0": the space is skipped, then end stays 1 past "a" because C2 A0 is a blank,
  // leaving "a".
  return text.substr(0, endOfContent(text, isBlank));
}

std::string_view trimTrailingWhiteSpace(std::string_view text) {
  return text.substr(0, endOfContent(text, isWhiteSpace));
}

std::string replaceInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const Char c = charAt(text, at);
    if (c.code == Char::kInvalid) {
      // Each bad byte gets one U+FFFD: "\xC3(" becomes "\xEF\xBF\xBD(", since "(" cannot continue
      // C3.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(at, c.size));
    }
    at += c.size;
  }
  return out;
}

}  // namespace envfile
