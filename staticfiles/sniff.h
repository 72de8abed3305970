#pragma once
// Content sniffing: the media type of a file judged from its first bytes,
// for files whose name does not decide it. Signatures are tried in a fixed
// order (HTML and XML, then binary formats by their magic bytes, then plain
// text); the first that matches decides.

#include <cstddef>
#include <string>
#include <string_view>

namespace staticfiles {

// How many bytes from the start of a file the sniffing looks at.
inline constexpr std::size_t kSniffLength = 512;

// The media type of data that begins with `firstBytes` (the whole file when
// it is shorter than kSniffLength; bytes beyond kSniffLength are ignored).
// Never empty: "application/octet-stream" when no signature matches.
std::string sniffContentType(std::string_view firstBytes);

}  // namespace staticfiles
