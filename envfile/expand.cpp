#include "envfile/expand.h"

namespace envfile {

std::string unescapeDoubleQuoted(std::string_view text) {
  // First pass: only \n and \r change. A backslash before a line feed pairs
  // with nothing, so the line feed is looked at again on its own.
  std::string paired;
  paired.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size() || text[i + 1] == '\n') {
      paired += text[i];
      continue;
    }
    const char next = text[++i];
    if (next == 'n') {
      paired += '\n';
    } else if (next == 'r') {
      paired += '\r';
    } else {
      paired += '\\';
      paired += next;
    }
  }

  // A second pass unescapes everything but \$ so references can still see it.
  std::string out;
  out.reserve(paired.size());
  for (std::size_t i = 0; i < paired.size(); ++i) {
    if (paired[i] == '\\' && i + 1 < paired.size() && paired[i + 1] != '$') ++i;
    out += paired[i];
  }
  return out;
}

namespace {

bool isReferenceNameByte(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

}  // namespace

base::Status expandReferences(std::string_view text, const Lookup& lookup, std::size_t limit, std::string& out) {
  out.clear();
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const bool escaped = text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '$';
    if (!escaped && text[i] != '$') {
      out += text[i++];
      continue;
    }
    const std::size_t start = i;
    std::size_t end = i + (escaped ? 2 : 1);
    // Braces need not pair: each is taken where it stands.
    if (end < text.size() && text[end] == '{') ++end;
    const std::size_t nameStart = end;
    while (end < text.size() && isReferenceNameByte(text[end])) ++end;
    const std::string_view name = text.substr(nameStart, end - nameStart);
    if (end < text.size() && text[end] == '}') ++end;

    const std::string_view whole = text.substr(start, end - start);
    if (escaped) {
      out += whole.substr(1);
    } else if (!name.empty()) {
      const std::string_view value = lookup(name);
      if (value.size() > limit || out.size() > limit - value.size())
        return base::Status::TooLarge("the values refer to each other past the size the file allows");
      out += value;
    } else {
      out += whole;
    }
    i = end;
  }
  return {};
}

}  // namespace envfile
