#include "http/request.h"

#include "serverlog/quote.h"

namespace http {
namespace {

bool isTokenByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool validValueByte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

HeadResult error(std::string reason) { return {HeadStatus::Error, 0, std::move(reason)}; }

// Parses a Content-Length value; returns an empty text on success.
std::string parseContentLength(std::string_view v, int64_t& out) {
  if (v.empty()) return "empty integer";
  if (v[0] < '0' || v[0] > '9') return "unexpected first char found. Expecting 0-9";
  int64_t n = 0;
  size_t i = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
    int d = v[i] - '0';
    if (n > (INT64_MAX - d) / 10) return "too long int";
    n = n * 10 + d;
  }
  if (i != v.size()) return "non-numeric chars at the end of Content-Length";
  out = n;
  return {};
}

// Whether the comma-separated list `v` names `token` (ASCII case ignored).
bool listHas(std::string_view v, std::string_view token) {
  while (true) {
    size_t comma = v.find(',');
    std::string_view item = v.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (equalsIgnoreCase(item, token)) return true;
    if (comma == std::string_view::npos) return false;
    v.remove_prefix(comma + 1);
  }
}

// Position just past the empty line that ends the head, searching from the
// request line's LF at `lf`; npos when it has not arrived.
size_t findHeadEnd(std::string_view b, size_t lf) {
  for (size_t p = lf; p != std::string_view::npos; p = b.find('\n', p + 1)) {
    if (p + 1 < b.size() && b[p + 1] == '\n') return p + 2;
    if (p + 2 < b.size() && b[p + 1] == '\r' && b[p + 2] == '\n') return p + 3;
  }
  return std::string_view::npos;
}

}  // namespace

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string_view Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (equalsIgnoreCase(n, name)) return v;
  return {};
}

void Request::clear() {
  method = target = protocol = host = contentType = userAgent = body = {};
  trailerNames.clear();
  headers.clear();
  contentLength = -1;
  chunked = false;
  closeFlag = false;
  bodyStorage.clear();
  rewritten.clear();
}

HeadResult parseRequestHead(std::string_view buffered, Request& out) {
  const std::string_view b = buffered.substr(0, kMaxHeadBytes);
  const size_t lf = b.find('\n');
  if (lf == std::string_view::npos) {
    // Refuse a line that cannot become a request as soon as it shows.
    for (size_t i = 0; i < b.size() && i < 11 && b[i] != ' '; ++i)
      if (!isTokenByte(static_cast<unsigned char>(b[i]))) return error("malformed HTTP request");
    return {HeadStatus::Incomplete, 0, {}};
  }

  const size_t end = findHeadEnd(b, lf);
  if (end == std::string_view::npos) return {HeadStatus::Incomplete, 0, {}};

  out.clear();
  std::string_view line = b.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos || sp1 == 0) return error("malformed HTTP request");
  out.method = line.substr(0, sp1);
  std::string_view rest = line.substr(sp1 + 1);
  size_t sp2 = rest.find(' ');
  if (sp2 == std::string_view::npos || sp2 == 0) return error("malformed HTTP request");
  out.target = rest.substr(0, sp2);
  std::string_view proto = rest.substr(sp2 + 1);
  if (proto == "HTTP/1.1" || proto == "HTTP/1.0") out.protocol = proto;
  else if (proto.size() >= 5 && proto.substr(0, 5) == "HTTP/") out.protocol = "HTTP/1.0";
  else return error("malformed HTTP request");

  std::string_view firstConnection;
  bool sawConnection = false;
  size_t pos = lf + 1;
  // The header lines lie between the request line and the empty line.
  const size_t blockEnd = end - (b[end - 2] == '\r' ? 2 : 1);
  while (pos < blockEnd) {
    size_t eol = b.find('\n', pos);
    std::string_view hline = b.substr(pos, eol - pos);
    const size_t lineStart = pos;
    pos = eol + 1;
    if (!hline.empty() && hline.back() == '\r') hline.remove_suffix(1);

    size_t colon = hline.find(':');
    if (colon == std::string_view::npos) {
      if (!hline.empty() && (hline[0] == ' ' || hline[0] == '\t') && !out.headers.empty()) {
        // A continuation line: its line break goes, a leading TAB becomes a blank.
        std::string joined(out.headers.back().second);
        joined += ' ';
        joined += hline.substr(1);
        out.rewritten.push_back(std::string(trimSpaces(joined)));
        out.headers.back().second = out.rewritten.back();
        continue;
      }
      // Without a colon anywhere later the head may still be arriving.
      if (buffered.substr(0, kMaxHeadBytes).find(':', lineStart) == std::string_view::npos)
        return {HeadStatus::Incomplete, 0, {}};
      return error("invalid header name");
    }
    std::string_view name = hline.substr(0, colon);
    if (name.find_first_of(" \t") != std::string_view::npos)
      return error("invalid header key " + serverlog::quote(name));
    std::string_view value = hline.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    value = trimSpaces(value);
    for (char c : value)
      if (!validValueByte(static_cast<unsigned char>(c))) return error("invalid header value " + serverlog::quote(value));

    if (equalsIgnoreCase(name, "Content-Length")) {
      if (out.chunked) continue;
      int64_t n = 0;
      if (std::string why = parseContentLength(value, n); !why.empty()) return error(std::move(why));
      out.contentLength = n;
    } else if (equalsIgnoreCase(name, "Transfer-Encoding")) {
      if (value != "identity") {
        out.chunked = true;
        out.contentLength = -1;
      }
    } else if (equalsIgnoreCase(name, "Connection")) {
      out.closeFlag = value == "close";
      if (!out.closeFlag) {
        if (!sawConnection) firstConnection = value;
        sawConnection = true;
        out.headers.emplace_back(name, value);
      }
    } else if (equalsIgnoreCase(name, "Host")) {
      out.host = value;
    } else if (equalsIgnoreCase(name, "Content-Type")) {
      out.contentType = value;
    } else if (equalsIgnoreCase(name, "User-Agent")) {
      out.userAgent = value;
    } else if (equalsIgnoreCase(name, "Trailer")) {
      out.trailerNames.push_back(value);
    } else {
      out.headers.emplace_back(name, value);
    }
  }

  if (!out.isHttp11() && !out.closeFlag) out.closeFlag = !(sawConnection && listHas(firstConnection, "keep-alive"));
  return {HeadStatus::Complete, end, {}};
}

}  // namespace http
