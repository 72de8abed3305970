/*
 * Cleans a path in one pass over its "/"-separated elements, building the result in `out`, and
 * joinPath glues two parts with a "/" so that cleanPath does all the normalising.
 */
#include "base/path.h"

namespace base {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::string out;
  out.reserve(path.size());
  if (rooted) out += '/';
  // `floor` is where ".." may no longer remove anything: after the root, or
  // after leading ".." elements of a relative path.
  size_t floor = out.size();

  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view elem = path.substr(i, end - i);
    i = end + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (out.size() > floor) {
        size_t slash = out.rfind('/');
        // A ".." cuts back to the last "/" but never below `floor`: "a/b/.." gives "a", and "a/.."
        // finds no "/" and empties to ".".
        out.resize(slash == std::string::npos || slash < floor ? floor : slash);
      } else if (!rooted) {
        // A ".." with nothing left to remove stays, and `floor` moves past it, so "../.." stays
        // "../..".
        if (!out.empty()) out += '/';
        out += "..";
        floor = out.size();
      }
      continue;
    }
    // Only the root's own "/" comes before the first element.
    if (out.size() > (rooted ? 1u : 0u)) out += '/';
    out += elem;
  }
  if (out.empty()) return ".";
  return out;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return cleanPath(name);
  if (name.empty()) return cleanPath(dir);
  std::string joined;
  joined.reserve(dir.size() + 1 + name.size());
  joined += dir;
  joined += '/';
  joined += name;
  return cleanPath(joined);
}

}  // namespace base
