// The byte rules that header lines and trailer lines share.
#pragma once

#include <string_view>

namespace http {

inline bool isBlank(char c) { return c == ' ' || c == '\t'; }

// A value may hold TAB, 0x20 to 0x7E and 0x80 to 0xFF.
inline bool validValue(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b == 0x7f)) return false;
  }
  return true;
}

// A value without the spaces (not TABs) at its start and end.
inline std::string_view trimValue(std::string_view v) {
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  return v;
}

// The line that starts at `pos`, without its LF and a CR right before it;
// `pos` moves past the LF. There is an LF at or after `pos`.
inline std::string_view nextLine(std::string_view b, size_t& pos) {
  const size_t eol = b.find('\n', pos);
  std::string_view line = b.substr(pos, eol - pos);
  pos = eol + 1;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace http
