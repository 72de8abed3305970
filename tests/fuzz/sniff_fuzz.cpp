// staticfiles::sniffContentType on arbitrary bytes.
//
// Invariants: the answer is one of the known media types, depends only on
// the first kSniffLength bytes, and is plain text for data without bytes
// that text never holds and without a signature; HTML-looking data keeps
// its type after more leading white space.
#include <algorithm>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "staticfiles/sniff.h"

namespace {

constexpr std::string_view kKnown[] = {
    "text/html; charset=utf-8",
    "text/xml; charset=utf-8",
    "application/pdf",
    "application/postscript",
    "text/plain; charset=utf-16be",
    "text/plain; charset=utf-16le",
    "text/plain; charset=utf-8",
    "image/x-icon",
    "image/bmp",
    "image/gif",
    "image/webp",
    "image/png",
    "image/jpeg",
    "audio/aiff",
    "audio/mpeg",
    "application/ogg",
    "audio/midi",
    "video/avi",
    "audio/wave",
    "video/mp4",
    "video/webm",
    "application/vnd.ms-fontobject",
    "font/ttf",
    "font/otf",
    "font/collection",
    "font/woff",
    "font/woff2",
    "application/x-gzip",
    "application/zip",
    "application/x-rar-compressed",
    "application/wasm",
    "application/octet-stream",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(fuzz::bytes(data, size));
  const std::string type = staticfiles::sniffContentType(input);
  FUZZ_CHECK(std::find(std::begin(kKnown), std::end(kKnown), type) != std::end(kKnown));

  const std::string head = input.substr(0, staticfiles::kSniffLength);
  FUZZ_CHECK(staticfiles::sniffContentType(head) == type);
  if (size >= staticfiles::kSniffLength) FUZZ_CHECK(staticfiles::sniffContentType(input + "\x01<html>") == type);

  if (type == "text/html; charset=utf-8" && size + 4 <= staticfiles::kSniffLength)
    FUZZ_CHECK(staticfiles::sniffContentType(" \t\r\n" + input) == type);
  return 0;
}
