/*
 * Parses the text of host media-type files line by line into table entries. Both readers cut the
 * text with forEachLine, split each line into fields, and pass the named type through
 * hostEntryType, which decides whether and how it is stored. The globs2 reader keeps the first
 * entry for an extension, while the mime.types reader overwrites.
 */
#include "staticfiles/host_media_types.h"

#include <vector>

#include "staticfiles/lower_case.h"
#include "staticfiles/media_type_syntax.h"

namespace staticfiles {
namespace {

// Calls `onLine` for every line of `text`; a line ends at LF, and a CR
// before the LF belongs to the line break, not to the line.
template <typename OnLine>
void forEachLine(std::string_view text, OnLine onLine) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Without a newline, the rest is the last line; otherwise the break itself is consumed, so
    // "a\n" yields one line and not an empty second one.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    onLine(line);
  }
}

std::vector<std::string_view> splitAt(std::string_view line, char separator) {
  std::vector<std::string_view> fields;
  for (;;) {
    const std::size_t end = line.find(separator);
    fields.push_back(line.substr(0, end));
    if (end == std::string_view::npos) return fields;
    line.remove_prefix(end + 1);
  }
}

std::vector<std::string_view> splitAtWhiteSpace(std::string_view line) {
  constexpr std::string_view whiteSpace = " \t\n\v\f\r";
  std::vector<std::string_view> fields;
  for (;;) {
    const std::size_t start = line.find_first_not_of(whiteSpace);
    if (start == std::string_view::npos) return fields;
    line.remove_prefix(start);
    const std::size_t end = line.find_first_of(whiteSpace);
    fields.push_back(line.substr(0, end));
    if (end == std::string_view::npos) return fields;
    line.remove_prefix(end);
  }
}

}  // namespace

std::optional<std::string> hostEntryType(std::string_view type) {
  const auto syntax = parseMediaType(type);
  if (!syntax) return std::nullopt;
  if (!type.starts_with("text/")) return std::string{type};
  // A text type without parameters is normalised, so "text/HTML" becomes "text/html;
  // charset=utf-8".
  if (!syntax->hasParameters) return toLowerCase(syntax->type) + "/" + toLowerCase(syntax->subtype) + "; charset=utf-8";
  if (!syntax->hasCharset) return std::string{};
  return std::string{type};
}

void readGlobs2(std::string_view text, MediaTypeTable& table) {
  forEachLine(text, [&](std::string_view line) {
    const auto fields = splitAt(line, ':');
    // Lines with fewer than three colon-separated fields, an empty weight or a leading '#' are
    // skipped.
    if (fields.size() < 3 || fields[0].empty() || fields[0].starts_with('#')) return;
    const std::string_view glob = fields[2];
    if (glob.size() < 3 || !glob.starts_with("*.")) return;
    // The extension keeps its dot, so "*.png" gives ".png"; the three-byte minimum leaves at least
    // one character after the dot.
    const std::string_view extension = glob.substr(1);
    if (extension.find_first_of("?*[") != std::string_view::npos || table.contains(extension)) return;
    if (const auto type = hostEntryType(fields[1])) table.set(extension, *type);
  });
}

void readMimeTypes(std::string_view text, MediaTypeTable& table) {
  forEachLine(text, [&](std::string_view line) {
    const auto fields = splitAtWhiteSpace(line);
    if (fields.size() < 2 || fields[0].starts_with('#')) return;
    const auto type = hostEntryType(fields[0]);
    if (!type) return;
    std::string extension = ".";
    for (std::size_t i = 1; i < fields.size() && !fields[i].starts_with('#'); ++i) {
      // Only the part after the dot is replaced for each listed extension, so "text/css css"
      // stores ".css" as "text/css; charset=utf-8"; a field starting with '#' ends the list.
      extension.replace(1, std::string::npos, fields[i]);
      table.set(extension, *type);
    }
  });
}

}  // namespace staticfiles
