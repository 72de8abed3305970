// UTF-8 as RFC 3629 has it: no overlong forms, no surrogates, nothing above
// U+10FFFF.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

struct CodePoint {
  char32_t value;
  std::size_t length;  // bytes of its sequence; 0 when no valid sequence starts there
};

// The code point whose sequence starts at `at`, which must be inside `text`.
// An ASCII byte is a code point of its own; a byte that starts no valid
// sequence gives length 0.
CodePoint decodeUtf8(std::string_view text, std::size_t at);

// Appends the UTF-8 sequence of a valid code point.
void appendUtf8(std::string& out, char32_t codePoint);

}  // namespace base
