// Slash-separated paths, cleaned lexically: runs of "/" become one, "."
// elements go, ".." removes the element before it (and is dropped at the root
// of an absolute path), and no "/" is left at the end. No file system is asked.
#pragma once

#include <string>
#include <string_view>

namespace base {

std::string cleanPath(std::string_view path);

// `dir` and `name` joined by one "/" and cleaned.
std::string joinPath(std::string_view dir, std::string_view name);

}  // namespace base
