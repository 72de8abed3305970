// http::parseTarget and http::normalizePath on arbitrary bytes. The input is
// "<Host header>\n<target>", or a target alone when it holds no LF.
//
// Invariants: the normalised path starts with "/", holds no "//", no "/./"
// and no ".." segment, and matches a plain segment-stack resolution of the
// decoded path; normalising again changes nothing when no "%" is left; the
// host holds no capital letter; the views point into the target.
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "http/target.h"

namespace {

int hexValue(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (!std::isxdigit(b)) return -1;
  return std::isdigit(b) ? b - '0' : std::tolower(b) - 'a' + 10;
}

// The path resolved the slow way: decode, split at "/", keep a stack.
std::string referenceNormalize(std::string_view raw) {
  std::string decoded = raw.starts_with('/') ? "" : "/";
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size() && hexValue(raw[i + 1]) >= 0 && hexValue(raw[i + 2]) >= 0) {
      decoded += static_cast<char>(hexValue(raw[i + 1]) * 16 + hexValue(raw[i + 2]));
      i += 2;
    } else {
      decoded += raw[i];
    }
  }
  std::vector<std::string_view> parts;
  std::string_view rest = std::string_view(decoded).substr(1);
  for (;;) {
    size_t slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::vector<std::string_view> stack;
  std::string ending;  // what the last segment leaves at the end
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    const std::string_view seg = parts[i];
    if (seg == "..") {
      if (!stack.empty()) stack.pop_back();
      if (last) ending = "/";
    } else if (seg == "." || seg.empty()) {
      if (last) ending = seg.empty() ? "/" : "/.";
    } else {
      stack.push_back(seg);
    }
  }
  std::string out;
  for (std::string_view seg : stack) {
    out += '/';
    out += seg;
  }
  out += ending;
  return out.empty() ? "/" : out;
}

void checkPath(std::string_view raw, const std::string& path) {
  FUZZ_CHECK(path.starts_with('/'));
  FUZZ_CHECK(path.find("//") == std::string::npos);
  FUZZ_CHECK(path.find("/./") == std::string::npos);
  FUZZ_CHECK(path.find("/../") == std::string::npos);
  FUZZ_CHECK(!path.ends_with("/.."));
  FUZZ_CHECK(path == referenceNormalize(raw));
  if (path.find('%') == std::string::npos) FUZZ_CHECK(http::normalizePath(path) == path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(fuzz::bytes(data, size));

  checkPath(input, http::normalizePath(input));

  const size_t lf = input.find('\n');
  const std::string host = lf == std::string::npos ? "" : input.substr(0, lf);
  const std::string target = lf == std::string::npos ? input : input.substr(lf + 1);
  const http::RequestUri uri = http::parseTarget(target, host);

  FUZZ_CHECK(uri.host.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos);
  FUZZ_CHECK(uri.host.find('@') == std::string::npos || host.find('@') != std::string::npos ||
             target.find('@') != std::string::npos);
  FUZZ_CHECK(fuzz::inside(uri.rawPath, target) || uri.rawPath == "/");
  FUZZ_CHECK(fuzz::inside(uri.query, target));
  FUZZ_CHECK(fuzz::inside(uri.fragment, target));
  FUZZ_CHECK(uri.rawPath.find_first_of("?#") == std::string_view::npos);
  FUZZ_CHECK(uri.query.find('#') == std::string_view::npos);

  bool control = false;
  for (char c : target) control = control || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  if (control) {
    FUZZ_CHECK(uri.path == "/" && uri.host.empty() && uri.rawPath.empty() && uri.query.empty());
  } else {
    checkPath(uri.rawPath, uri.path);
    FUZZ_CHECK(uri.path == http::normalizePath(uri.rawPath));
  }
  return 0;
}
