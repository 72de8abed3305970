// The file's text read as UTF-8 characters: decoding one character, the two
// classes of spacing the format knows (blanks and white space), and the
// trimming and cleaning built on them. A byte outside any valid UTF-8
// sequence counts as one character of its own that is never spacing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace envfile {

struct Char {
  static constexpr char32_t kInvalid = 0xFFFFFFFF;
  char32_t code;     // kInvalid for a byte outside any valid sequence
  std::size_t size;  // bytes taken, at least 1
};

// The character starting at `at`, which must be inside `text`.
Char charAt(std::string_view text, std::size_t at);

// Blanks: TAB, VT, FF, CR, SPACE, U+0085 and U+00A0. Not LF.
bool isBlank(char32_t code);

// White space: the blanks, LF and the wider Unicode spaces.
bool isWhiteSpace(char32_t code);

// Where the run of blanks (or white space) starting at `at` ends.
std::size_t skipBlanks(std::string_view text, std::size_t at);
std::size_t skipWhiteSpace(std::string_view text, std::size_t at);

std::string_view trimBlanks(std::string_view text);
std::string_view trimTrailingWhiteSpace(std::string_view text);

// `text` with each byte outside a valid sequence replaced by U+FFFD.
std::string replaceInvalidUtf8(std::string_view text);

}  // namespace envfile
