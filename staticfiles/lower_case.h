#pragma once
// Lower-casing of file-name extensions, so that "APP.JS" finds the entry for
// ".js". Pure ASCII text has its letters folded; text holding a byte of 0x80
// or above is read as UTF-8 and every code point is lower-cased by the
// Unicode simple case mapping (one code point to one). Bytes that are not
// valid UTF-8 are kept unchanged.

#include <string>
#include <string_view>

namespace staticfiles {

std::string toLowerCase(std::string_view text);

}  // namespace staticfiles
