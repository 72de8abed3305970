/*
 * Finds the boundary of a multipart/form-data Content-Type and checks that a body is a well-formed
 * sequence of parts under it, without keeping any part's headers or content. formBoundary splits
 * the type at semicolons, matches names without regard to case and strips one pair of quotes.
 * readMultipartForm skips lines up to the opening boundary line. It then reads each part's header
 * lines up to an empty line and finds the part's end by searching for a line feed followed by
 * "--boundary". A "--" right after that closes the form; lineAt serves both loops.
 */
#include "http/multipart.h"

#include "base/ascii.h"
#include "http/request.h"

namespace http {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The line at `pos` without its line end; `next` is set past the LF.
std::string_view lineAt(std::string_view b, size_t pos, size_t& next) {
  // With no line feed left, `next` becomes npos and the rest of the body is the line, so callers
  // treat npos as the end of input.
  size_t lf = b.find('\n', pos);
  if (lf == std::string_view::npos) {
    next = std::string_view::npos;
    return b.substr(pos);
  }
  next = lf + 1;
  std::string_view line = b.substr(pos, lf - pos);
  // One CR before the LF is dropped, so CRLF and bare LF line ends read alike.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

std::string formBoundary(std::string_view contentType) {
  size_t semi = contentType.find(';');
  // With no ';', substr(0, npos) is the whole type; for "multipart/form-data; boundary=abc" the
  // result is "abc".
  if (!base::equalsIgnoreCase(trim(contentType.substr(0, semi)), "multipart/form-data")) return {};
  while (semi != std::string_view::npos) {
    std::string_view rest = contentType.substr(semi + 1);
    size_t next = rest.find(';');
    std::string_view param = trim(rest.substr(0, next));
    // `next` is relative to `rest`, which starts at semi + 1, so it is turned back into a position
    // in the whole type.
    semi = next == std::string_view::npos ? next : semi + 1 + next;
    size_t eq = param.find('=');
    // Parameters without '=' or with another name are skipped; the first boundary parameter wins.
    if (eq == std::string_view::npos || !base::equalsIgnoreCase(trim(param.substr(0, eq)), "boundary")) continue;
    std::string_view value = trim(param.substr(eq + 1));
    // Quotes are stripped only when both ends have one, so a lone '"' stays as it is.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return {};
}

base::Status readMultipartForm(std::string_view body, std::string_view boundary) {
  const std::string dashed = "--" + std::string(boundary);
  // Anything before the first boundary line is a preamble and ignored.
  size_t pos = 0;
  for (;;) {
    if (pos == std::string_view::npos || pos >= body.size())
      return base::Status::Invalid("no boundary line before the end of the body");
    size_t next;
    std::string_view line = lineAt(body, pos, next);
    if (line.substr(0, dashed.size()) == dashed && trim(line.substr(dashed.size())).empty()) {
      pos = next;
      break;
    }
    // A closing line "--boundary--" before any opening line ends the check as the closing boundary
    // below does, for a body with no parts.
    if (line.substr(0, dashed.size()) == dashed && line.substr(dashed.size(), 2) == "--") return {};
    pos = next;
  }
  const std::string delimiter = "\n" + dashed;
  for (;;) {
    // Part headers, up to an empty line.
    for (;;) {
      if (pos == std::string_view::npos || pos >= body.size())
        return base::Status::Invalid("unexpected end of body in part headers");
      size_t next;
      std::string_view line = lineAt(body, pos, next);
      // A header line must end in a line feed, so a body that stops inside the headers fails even
      // if its last line is empty.
      if (next == std::string_view::npos) return base::Status::Invalid("unexpected end of body in part headers");
      pos = next;
      if (line.empty()) break;
      // A header only needs a colon; names and values are not checked further.
      if (line.find(':') == std::string_view::npos) return base::Status::Invalid("malformed part header line");
    }
    // Part content, up to the next boundary line.
    size_t end = body.find(delimiter, pos);
    if (end == std::string_view::npos) return base::Status::Invalid("unexpected end of body in part content");
    size_t after = end + delimiter.size();
    // The opening line is matched whole, but here only the two bytes after the delimiter decide;
    // anything after "--" is not examined.
    if (body.substr(after, 2) == "--") return {};  // the closing boundary; an epilogue is ignored
    size_t next;
    std::string_view rest = lineAt(body, after, next);
    // Only blanks may follow the boundary; if the line had no line feed, `next` is npos and the
    // header loop then fails at its first check.
    if (!trim(rest).empty()) return base::Status::Invalid("malformed boundary line");
    pos = next;
  }
}

}  // namespace http
