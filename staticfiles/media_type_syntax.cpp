/*
 * Checks that text is a well-formed media type and reports whether it carries parameters and a
 * charset. A Reader walks the text once from left to right. parseMediaType reads a type token,
 * "/", a subtype token, then a loop of ";"-led parameters, each a token name, "=", and a token or
 * quoted-string value. Any read that fails makes the whole parse give nothing.
 */
#include "staticfiles/media_type_syntax.h"

#include <cstddef>
#include <string>
#include <utility>

#include "base/ascii.h"
#include "staticfiles/lower_case.h"

namespace staticfiles {
namespace {

// Reads text from left to right; every read either consumes what it matched and
// succeeds or leaves the position where it was.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool atEnd() const { return pos_ == text_.size(); }
  bool peek(char c) const { return !atEnd() && text_[pos_] == c; }

  bool take(char c) {
    if (!peek(c)) return false;
    ++pos_;
    return true;
  }

  void skipOptionalWhiteSpace() {
    while (peek(' ') || peek('\t')) ++pos_;
  }

  std::string_view token() {
    const std::size_t start = pos_;
    while (!atEnd() && base::isTokenChar(text_[pos_])) ++pos_;
    return text_.substr(start, pos_ - start);
  }

  // A quoted-string, returned with its quotes and escapes removed.
  std::optional<std::string> quotedString() {
    const std::size_t start = pos_;
    if (!take('"')) return std::nullopt;
    std::string value;
    while (!atEnd()) {
      const char c = text_[pos_++];
      if (c == '"') return value;
      if (c == '\\') {
        if (atEnd() || !isQuotable(text_[pos_])) break;
        value.push_back(text_[pos_++]);
      } else if (isQuotedText(c)) {
        value.push_back(c);
      } else {
        break;
      }
    }
    // An unclosed quote, a bad escape or a byte outside quoted text all land here, and the
    // position goes back to the opening quote so the failed read consumes nothing.
    pos_ = start;
    return std::nullopt;
  }

 private:
  static bool isQuotedText(char c) {
    const auto b = static_cast<unsigned char>(c);
    // The double quote (0x22) and backslash (0x5C) are left out; the loop above handles them as
    // the closing quote and the escape.
    return b == '\t' || b == ' ' || b == 0x21 || (b >= 0x23 && b <= 0x5B) || (b >= 0x5D && b <= 0x7E) || b >= 0x80;
  }
  static bool isQuotable(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b != 0x7F);
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<MediaTypeSyntax> parseMediaType(std::string_view text) {
  Reader in{text};
  MediaTypeSyntax result;
  result.type = in.token();
  if (result.type.empty() || !in.take('/')) return std::nullopt;
  result.subtype = in.token();
  if (result.subtype.empty()) return std::nullopt;

  // Trailing white space with no ";" after it fails at the take below, so "text/html " gives
  // nothing.
  while (!in.atEnd()) {
    in.skipOptionalWhiteSpace();
    if (!in.take(';')) return std::nullopt;
    in.skipOptionalWhiteSpace();
    // For "text/plain;" or "a/b; ;x=y", a ";" followed by the end or another ";" adds no
    // parameter.
    if (in.atEnd() || in.peek(';')) continue;  // an empty parameter

    const std::string_view name = in.token();
    if (name.empty() || !in.take('=')) return std::nullopt;
    std::string value{in.token()};
    // An empty token means the value does not start with a token character, so it must be a
    // quoted-string; charset="" counts as a parameter but not as a charset.
    if (value.empty()) {
      auto quoted = in.quotedString();
      if (!quoted) return std::nullopt;
      value = std::move(*quoted);
    }
    result.hasParameters = true;
    if (toLowerCase(name) == "charset" && !value.empty()) result.hasCharset = true;
  }
  return result;
}

}  // namespace staticfiles
