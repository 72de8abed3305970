#include "http/request.h"

#include "serverlog/quote.h"

namespace http {
namespace {

bool isTokenByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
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

// Calls `f` with each item of the comma-separated list `v`, blanks around
// it removed, until `f` returns true; returns whether it did.
template <typename F>
bool forEachListItem(std::string_view v, F&& f) {
  while (true) {
    size_t comma = v.find(',');
    std::string_view item = v.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (f(item)) return true;
    if (comma == std::string_view::npos) return false;
    v.remove_prefix(comma + 1);
  }
}

// Whether the comma-separated list `v` names `token` (ASCII case ignored).
bool listHas(std::string_view v, std::string_view token) {
  return forEachListItem(v, [&](std::string_view item) { return equalsIgnoreCase(item, token); });
}

bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }

// `name` in canonical case: upper case at the start and right after each
// "-", lower case elsewhere. A name that is not canonical already is copied
// into the record's storage.
std::string_view canonicalName(std::string_view name, Request& out) {
  bool upper = true;
  bool canonical = true;
  for (char c : name) {
    if (upper ? isLower(c) : isUpper(c)) {
      canonical = false;
      break;
    }
    upper = c == '-';
  }
  if (canonical) return name;
  std::string& copy = out.rewritten.emplace_back(name);
  upper = true;
  for (char& c : copy) {
    if (upper && isLower(c))
      c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && isUpper(c))
      c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return copy;
}

// The line that starts at `pos`, without its LF and a CR right before it;
// `pos` moves past the LF. There is an LF at or after `pos`.
std::string_view nextLine(std::string_view b, size_t& pos) {
  size_t eol = b.find('\n', pos);
  std::string_view line = b.substr(pos, eol - pos);
  pos = eol + 1;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

struct RequestLine {
  std::string_view method, target, protocol;
};

// Method, target and protocol of the request line (without its LF); false
// when the line is malformed.
bool parseRequestLine(std::string_view line, RequestLine& out) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos || sp1 == 0) return false;
  out.method = line.substr(0, sp1);
  std::string_view rest = line.substr(sp1 + 1);
  size_t sp2 = rest.find(' ');
  if (sp2 == std::string_view::npos || sp2 == 0) return false;
  out.target = rest.substr(0, sp2);
  std::string_view proto = rest.substr(sp2 + 1);
  if (proto == "HTTP/1.1" || proto == "HTTP/1.0")
    out.protocol = proto;
  else if (proto.size() >= 5 && proto.substr(0, 5) == "HTTP/")
    out.protocol = "HTTP/1.0";
  else
    return false;
  return true;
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

  // A complete request line that does not parse never becomes a request, so
  // it is refused without waiting for the rest of the head.
  RequestLine requestLine;
  if (!parseRequestLine(b.substr(0, lf), requestLine)) return error("malformed HTTP request");

  const size_t end = findHeadEnd(b, lf);
  if (end == std::string_view::npos) return {HeadStatus::Incomplete, 0, {}};

  out.clear();
  out.method = requestLine.method;
  out.target = requestLine.target;
  out.protocol = requestLine.protocol;

  std::string_view firstConnection;
  bool sawConnection = false;
  size_t pos = lf + 1;
  // The header lines lie between the request line and the empty line.
  const size_t blockEnd = end - (b[end - 2] == '\r' ? 2 : 1);
  while (pos < blockEnd) {
    const size_t lineStart = pos;
    std::string_view hline = nextLine(b, pos);

    size_t colon = hline.find(':');
    if (colon == std::string_view::npos) {
      // Without a colon anywhere later the head may still be arriving.
      if (b.find(':', lineStart) == std::string_view::npos) return {HeadStatus::Incomplete, 0, {}};
      return error("invalid header name");
    }
    std::string_view name = hline.substr(0, colon);
    if (name.find_first_of(" \t") != std::string_view::npos)
      return error("invalid header key " + serverlog::quote(name));

    // Lines that begin with a blank and hold no colon continue this value:
    // each line break goes and a TAB at the start of the line becomes a blank.
    std::string_view value = hline.substr(colon + 1);
    std::string* joined = nullptr;
    while (pos < blockEnd && (b[pos] == ' ' || b[pos] == '\t')) {
      size_t next = pos;
      std::string_view cont = nextLine(b, next);
      if (cont.find(':') != std::string_view::npos) break;
      if (!joined) joined = &out.rewritten.emplace_back(value);
      *joined += ' ';
      joined->append(cont.substr(1));
      pos = next;
    }
    if (joined) value = *joined;
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    value = trimSpaces(value);
    for (char c : value)
      if (!validValueByte(static_cast<unsigned char>(c)))
        return error("invalid header value " + serverlog::quote(value));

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
        out.headers.emplace_back(canonicalName(name, out), value);
      }
    } else if (equalsIgnoreCase(name, "Host")) {
      out.host = value;
    } else if (equalsIgnoreCase(name, "Content-Type")) {
      out.contentType = value;
    } else if (equalsIgnoreCase(name, "User-Agent")) {
      out.userAgent = value;
    } else if (equalsIgnoreCase(name, "Trailer")) {
      forEachListItem(value, [&](std::string_view item) {
        if (!item.empty()) out.trailerNames.push_back(item);
        return false;
      });
    } else {
      out.headers.emplace_back(canonicalName(name, out), value);
    }
  }

  if (!out.isHttp11() && !out.closeFlag) out.closeFlag = !(sawConnection && listHas(firstConnection, "keep-alive"));
  return {HeadStatus::Complete, end, {}};
}

}  // namespace http
