// base::cleanPath and base::joinPath on arbitrary bytes. The input is
// "<base>\0<name>", or a path alone when it holds no NUL.
//
// Invariants: the clean form matches a plain element-stack cleaning, is
// never empty, holds no "//" and no "." element, ends with "/" only when it
// is "/", keeps a rooted path rooted with no ".." in it, and cleaning it
// again changes nothing; joining equals cleaning "<base>/<name>".
#include <string>
#include <string_view>
#include <vector>

#include "base/path.h"
#include "fuzz_check.h"

namespace {

// The path cleaned the slow way: split at "/", keep a stack of elements.
std::string referenceClean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> stack;
  for (;;) {
    const size_t slash = path.find('/');
    const std::string_view elem = path.substr(0, slash);
    if (elem == "..") {
      if (!stack.empty() && stack.back() != "..")
        stack.pop_back();
      else if (!rooted)
        stack.push_back(elem);
    } else if (!elem.empty() && elem != ".") {
      stack.push_back(elem);
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < stack.size(); ++i) {
    if (i > 0) out += '/';
    out += stack[i];
  }
  return out.empty() ? "." : out;
}

void checkClean(std::string_view path) {
  const std::string clean = base::cleanPath(path);
  FUZZ_CHECK(clean == referenceClean(path));
  FUZZ_CHECK(!clean.empty());
  FUZZ_CHECK(clean.find("//") == std::string::npos);
  FUZZ_CHECK(clean == "/" || !clean.ends_with('/'));
  FUZZ_CHECK(clean == "." ||
             (!clean.starts_with("./") && clean.find("/./") == std::string::npos && !clean.ends_with("/.")));
  FUZZ_CHECK(clean.starts_with('/') == path.starts_with('/'));
  if (clean.starts_with('/')) FUZZ_CHECK(clean.find("/../") == std::string::npos && !clean.ends_with("/.."));
  FUZZ_CHECK(base::cleanPath(clean) == clean);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(fuzz::bytes(data, size));
  checkClean(input);

  const size_t nul = input.find('\0');
  if (nul == std::string::npos) return 0;
  const std::string base = input.substr(0, nul), name = input.substr(nul + 1);
  checkClean(base);
  checkClean(name);
  const std::string joined = base::joinPath(base, name);
  if (base.empty())
    FUZZ_CHECK(joined == base::cleanPath(name));
  else if (name.empty())
    FUZZ_CHECK(joined == base::cleanPath(base));
  else
    FUZZ_CHECK(joined == base::cleanPath(base + "/" + name));
  return 0;
}
