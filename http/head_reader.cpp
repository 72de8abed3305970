#include "http/head_reader.h"

#include <cstring>

#include "base/ascii.h"
#include "http/header_line.h"
#include "serverlog/quote.h"

namespace http {
namespace {

constexpr size_t kCheckedMethodBytes = 11;  // of an unfinished request line

ReadProgress incomplete() { return ReadProgress::Incomplete(); }
ReadProgress malformed(std::string reason) { return ReadProgress::Failed(base::Status::Invalid(std::move(reason))); }

// Parses a Content-Length value: decimal digits only.
base::Status parseContentLength(std::string_view v, int64_t& out) {
  if (v.empty()) return base::Status::Invalid("empty integer");
  if (v[0] < '0' || v[0] > '9') return base::Status::Invalid("unexpected first char found. Expecting 0-9");
  int64_t n = 0;
  size_t i = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
    int d = v[i] - '0';
    if (n > (INT64_MAX - d) / 10) return base::Status::Invalid("too long int");
    n = n * 10 + d;
  }
  if (i != v.size()) return base::Status::Invalid("non-numeric chars at the end of Content-Length");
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
  return forEachListItem(v, [&](std::string_view item) { return base::equalsIgnoreCase(item, token); });
}

// Brings a header name to canonical case where it stands: upper case at the
// start and right after each "-", lower case elsewhere.
void canonicalize(char* name, size_t size) {
  bool upper = true;
  for (size_t i = 0; i < size; ++i) {
    char& c = name[i];
    c = upper ? base::toUpper(c) : base::toLower(c);
    upper = c == '-';
  }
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
  if (proto == "HTTP/1.1")
    out.protocol = "HTTP/1.1";
  else if (proto == "HTTP/1.0" || (proto.size() >= 5 && proto.substr(0, 5) == "HTTP/"))
    out.protocol = "HTTP/1.0";
  else
    return false;
  return true;
}

// The header lines read, a failure, or the start of a line without a colon
// (which may yet be a head still arriving).
struct LinesResult {
  base::Status failure;
  size_t namelessLine = std::string_view::npos;
};

// Fills `out` from the header lines of `out.head`, which holds a whole head
// whose request line ends with the LF at `lineEnd`. Names are brought to
// canonical case and folded values joined inside `out.head` itself: a joined
// value is never longer than the lines it was joined from.
LinesResult parseHeaderLines(Request& out, size_t lineEnd) {
  char* const d = out.head.data();
  const std::string_view b = out.head;
  const size_t end = b.size();
  // The header lines lie between the request line and the empty line.
  const size_t blockEnd = end - (b[end - 2] == '\r' ? 2 : 1);

  std::string_view firstConnection;
  bool sawConnection = false;
  size_t pos = lineEnd + 1;
  while (pos < blockEnd) {
    const size_t lineStart = pos;
    const std::string_view hline = nextLine(b, pos);

    const size_t colon = hline.find(':');
    if (colon == std::string_view::npos) return {{}, lineStart};
    const std::string_view name = hline.substr(0, colon);
    if (name.find_first_of(" \t") != std::string_view::npos)
      return {base::Status::Invalid("invalid header key " + serverlog::quote(name))};

    // Lines that begin with a blank and hold no colon continue this value:
    // each line break goes and the blank or TAB at the start of the line
    // becomes one blank.
    std::string_view value = hline.substr(colon + 1);
    size_t joinedEnd = static_cast<size_t>(value.data() + value.size() - d);
    bool joined = false;
    while (pos < blockEnd && isBlank(b[pos])) {
      size_t next = pos;
      const std::string_view cont = nextLine(b, next);
      if (cont.find(':') != std::string_view::npos) break;
      d[joinedEnd++] = ' ';
      std::memmove(d + joinedEnd, cont.data() + 1, cont.size() - 1);
      joinedEnd += cont.size() - 1;
      pos = next;
      joined = true;
    }
    if (joined) value = std::string_view(value.data(), static_cast<size_t>(d + joinedEnd - value.data()));
    value = trimValue(value);
    if (!validValue(value)) return {base::Status::Invalid("invalid header value " + serverlog::quote(value))};

    if (base::equalsIgnoreCase(name, "Content-Length")) {
      if (out.chunked) continue;
      int64_t n = 0;
      if (base::Status why = parseContentLength(value, n); !why.ok()) return {std::move(why)};
      out.contentLength = n;
    } else if (base::equalsIgnoreCase(name, "Transfer-Encoding")) {
      if (value != "identity") {
        out.chunked = true;
        out.contentLength = -1;
      }
    } else if (base::equalsIgnoreCase(name, "Connection")) {
      out.closeFlag = value == "close";
      if (!out.closeFlag) {
        if (!sawConnection) firstConnection = value;
        sawConnection = true;
        canonicalize(d + (name.data() - b.data()), name.size());
        out.headers.emplace_back(name, value);
      }
    } else if (base::equalsIgnoreCase(name, "Host")) {
      out.host = value;
    } else if (base::equalsIgnoreCase(name, "Content-Type")) {
      out.contentType = value;
    } else if (base::equalsIgnoreCase(name, "User-Agent")) {
      out.userAgent = value;
    } else if (base::equalsIgnoreCase(name, "Trailer")) {
      forEachListItem(value, [&](std::string_view item) {
        if (!item.empty()) out.trailerNames.push_back(item);
        return false;
      });
    } else {
      canonicalize(d + (name.data() - b.data()), name.size());
      out.headers.emplace_back(name, value);
    }
  }

  if (!out.isHttp11() && !out.closeFlag) out.closeFlag = !(sawConnection && listHas(firstConnection, "keep-alive"));
  return {};
}

}  // namespace

ReadProgress HeadReader::read(std::string_view buffered, Request& out) {
  const std::string_view b = buffered.substr(0, kMaxHeadBytes);

  if (phase_ == Phase::kColonAfterNameless) {
    // A header line without a colon: with a colon anywhere after it, it
    // cannot be a name; without one, more of the head may still be coming.
    if (b.find(':', scanFrom_) != std::string_view::npos) return malformed("invalid header name");
    scanFrom_ = b.size();
    return incomplete();
  }

  if (phase_ == Phase::kRequestLine) {
    const size_t lf = b.find('\n', scanFrom_);
    if (lf == std::string_view::npos) {
      // Refuse a line that cannot become a request as soon as it shows: its
      // leading bytes up to the first blank must be token characters.
      for (; tokenChecked_ < b.size() && tokenChecked_ < kCheckedMethodBytes; ++tokenChecked_) {
        if (b[tokenChecked_] == ' ') {
          tokenChecked_ = kCheckedMethodBytes;
          break;
        }
        if (!base::isTokenChar(b[tokenChecked_])) return malformed("malformed HTTP request");
      }
      scanFrom_ = b.size();
      return incomplete();
    }
    // A complete request line that does not parse never becomes a request,
    // so it is refused without waiting for the rest of the head.
    RequestLine line;
    if (!parseRequestLine(b.substr(0, lf), line)) return malformed("malformed HTTP request");
    requestLineEnd_ = lf;
    lineFeed_ = lf;
    scanFrom_ = lf + 1;
    phase_ = Phase::kHeadEnd;
  }

  // The head ends at the first empty line (LF or CR LF) after the request
  // line. `lineFeed_` is an LF whose next bytes have not all arrived yet.
  size_t end = std::string_view::npos;
  while (end == std::string_view::npos) {
    if (lineFeed_ == std::string_view::npos) {
      lineFeed_ = b.find('\n', scanFrom_);
      if (lineFeed_ == std::string_view::npos) {
        scanFrom_ = b.size();
        return incomplete();
      }
    }
    const size_t p = lineFeed_;
    if (p + 1 >= b.size()) return incomplete();
    if (b[p + 1] == '\n') {
      end = p + 2;
    } else if (b[p + 1] == '\r') {
      if (p + 2 >= b.size()) return incomplete();
      if (b[p + 2] == '\n') end = p + 3;
    }
    if (end == std::string_view::npos) {
      scanFrom_ = p + 1;
      lineFeed_ = std::string_view::npos;
    }
  }

  out.clear();
  if (!out.head.assign(b.substr(0, end))) return ReadProgress::Failed(base::Status::NoMemory());
  RequestLine line;
  parseRequestLine(std::string_view(out.head).substr(0, requestLineEnd_), line);
  out.method = line.method;
  out.target = line.target;
  out.protocol = line.protocol;
  LinesResult lines = parseHeaderLines(out, requestLineEnd_);
  if (!lines.failure.ok()) return ReadProgress::Failed(std::move(lines.failure));
  if (lines.namelessLine != std::string_view::npos) {
    out.clear();
    phase_ = Phase::kColonAfterNameless;
    scanFrom_ = lines.namelessLine;
    return read(buffered, out);
  }
  return ReadProgress::Complete(end);
}

ReadProgress parseRequestHead(std::string_view buffered, Request& out) {
  HeadReader reader;
  return reader.read(buffered, out);
}

}  // namespace http
