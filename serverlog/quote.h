#pragma once

#include <string>
#include <string_view>

namespace serverlog {

// The quoted form of a byte string, as written into log lines:
//   - the whole value between double quotes;
//   - '"' and '\' get a backslash before them;
//   - bytes 07 08 0C 0A 0D 09 0B become \a \b \f \n \r \t \v;
//   - other bytes below 0x20, 0x7F and every byte that is not part of a
//     valid UTF-8 sequence become \xNN (each byte on its own);
//   - a valid character that is not a letter, mark, number, punctuation or
//     symbol (U+0020 apart) becomes \uNNNN, or \UNNNNNNNN above U+FFFF;
//   - everything else is copied unchanged.
// Hexadecimal digits are lower case. Valid UTF-8 means shortest form, no
// surrogates, nothing above U+10FFFF.
std::string quote(std::string_view bytes);

// Appends the quoted form of bytes to out.
void appendQuoted(std::string& out, std::string_view bytes);

}  // namespace serverlog
