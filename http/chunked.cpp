#include "http/chunked.h"

#include <fmt/format.h>

#include "http/hex.h"
#include "serverlog/quote.h"

namespace http {
namespace {

std::string quoteChar(char c) {
  // A character in single quotes, escaped like the log's quoted form.
  std::string q = serverlog::quote(std::string_view(&c, 1));
  q.front() = '\'';
  q.back() = '\'';
  if (q == "'\\\"'") q = "'\"'";
  if (q == "'''") q = "'\\''";
  return q;
}

}  // namespace

ChunkedResult decodeChunked(std::string_view b, size_t limit, std::string& body) {
  body.clear();
  size_t pos = 0;
  for (;;) {
    // Size line: hex digits, optional blanks, CR LF.
    size_t digits = 0;
    uint64_t size = 0;
    while (pos + digits < b.size() && hexValue(b[pos + digits]) >= 0) {
      if (digits == 15) return {ChunkedResult::Error, 0, "too large hex number"};
      size = size * 16 + static_cast<uint64_t>(hexValue(b[pos + digits]));
      ++digits;
    }
    if (pos + digits >= b.size()) return {ChunkedResult::Incomplete, 0, {}};
    if (digits == 0) return {ChunkedResult::Error, 0, "empty hex number"};
    size_t p = pos + digits;
    while (p < b.size() && b[p] == ' ') ++p;
    if (p >= b.size()) return {ChunkedResult::Incomplete, 0, {}};
    if (b[p] != '\r')
      return {
          ChunkedResult::Error, 0,
          fmt::format("unexpected char {} at the end of chunk size. Expected {}", quoteChar(b[p]), quoteChar('\r'))};
    if (p + 1 >= b.size()) return {ChunkedResult::Incomplete, 0, {}};
    if (b[p + 1] != '\n')
      return {ChunkedResult::Error, 0,
              fmt::format("unexpected char {} at the end of chunk size. Expected {}", quoteChar(b[p + 1]),
                          quoteChar('\n'))};
    p += 2;
    if (body.size() + size > limit) return {ChunkedResult::TooLarge, 0, {}};
    if (size == 0) {
      // Trailer lines up to an empty line.
      for (;;) {
        size_t eol = b.find('\n', p);
        if (eol == std::string_view::npos) return {ChunkedResult::Incomplete, 0, {}};
        std::string_view line = b.substr(p, eol - p);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        p = eol + 1;
        if (line.empty()) return {ChunkedResult::Complete, p, {}};
        if (line.find(':') == std::string_view::npos) return {ChunkedResult::Error, 0, "invalid trailer line"};
      }
    }
    if (b.size() - p < size + 2) return {ChunkedResult::Incomplete, 0, {}};
    body.append(b.substr(p, size));
    p += size;
    if (b[p] != '\r' || b[p + 1] != '\n') return {ChunkedResult::Error, 0, "cannot find crlf at the end of chunk"};
    pos = p + 2;
  }
}

}  // namespace http
