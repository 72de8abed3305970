#include "http/target.h"

#include <cstring>

#include "base/ascii.h"
#include "http/hex.h"

namespace http {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of "scheme:" at the start of `s`, or 0 when there is none.
size_t schemeLength(std::string_view s) {
  if (s.empty() || !isAlpha(s[0])) return 0;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == ':') return i + 1;
    if (!(isAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return 0;
  }
  return 0;
}

}  // namespace

std::string normalizePath(std::string_view raw) {
  std::string p;
  p.reserve(raw.size() + 1);
  if (raw.empty() || raw[0] != '/') p += '/';

  // One left-to-right decoding pass; a decoded byte never starts an escape.
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size()) {
      int hi = hexValue(raw[i + 1]), lo = hexValue(raw[i + 2]);
      if (hi >= 0 && lo >= 0) {
        p += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    p += raw[i];
  }

  // Collapse runs of "/", then resolve "." and ".." segments in one scan.
  // `out` is built segment by segment; a ".." drops the last segment written.
  std::string out;
  out.reserve(p.size());
  size_t i = 0;
  const size_t n = p.size();
  while (i < n) {
    // p[i] is '/' here (p starts with '/', and every segment ends at one).
    while (i < n && p[i] == '/') ++i;
    size_t end = p.find('/', i);
    if (end == std::string::npos) end = n;
    std::string_view seg(p.data() + i, end - i);
    bool last = end == n;
    if (seg == ".") {
      if (last) out += "/.";  // a final "/." stays; any other "." goes
    } else if (seg == "..") {
      // Drop the previous segment, never climbing above "/".
      size_t slash = out.rfind('/');
      if (slash != std::string::npos) out.resize(slash);
      if (last) out += '/';
    } else if (seg.empty()) {
      // Only at the very end: the path ended with "/".
      out += '/';
    } else {
      out += '/';
      out += seg;
    }
    i = end;
  }
  if (out.empty()) out.push_back('/');
  return out;
}

RequestUri parseTarget(std::string_view target, std::string_view hostHeader) {
  RequestUri uri;
  for (char c : target) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) {
      uri.path.assign(1, '/');
      return uri;
    }
  }

  std::string_view host = hostHeader;
  std::string_view pathAndQuery = target;
  if (hostHeader.empty() || target.find("://") != std::string_view::npos) {
    if (size_t scheme = schemeLength(target)) {
      // Pass over "//" (or whatever two bytes follow the ":").
      std::string_view rest = target.substr(scheme);
      rest = rest.size() >= 2 ? rest.substr(2) : std::string_view{};
      size_t cut = rest.find('/');
      if (cut == std::string_view::npos) cut = rest.find('?');
      if (cut == std::string_view::npos) {
        host = rest;
        pathAndQuery = "/";
      } else {
        host = rest.substr(0, cut);
        pathAndQuery = rest.substr(cut);
      }
    } else if (!target.empty() && target[0] == ':') {
      uri.schemeMissing = true;
    }
  }

  if (size_t at = host.find('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  uri.host.assign(host);
  for (char& c : uri.host) c = base::toLower(c);

  size_t q = pathAndQuery.find('?');
  size_t h = pathAndQuery.find('#');
  size_t pathEnd = std::min(q, h);
  uri.rawPath = pathAndQuery.substr(0, pathEnd);
  if (q != std::string_view::npos && (h == std::string_view::npos || q < h)) {
    uri.query = pathAndQuery.substr(q + 1, h == std::string_view::npos ? std::string_view::npos : h - q - 1);
  }
  if (h != std::string_view::npos) uri.fragment = pathAndQuery.substr(h + 1);
  uri.path = normalizePath(uri.rawPath);
  return uri;
}

}  // namespace http
