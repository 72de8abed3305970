/*
 * Maps file-name extensions to media types. set writes each entry into two maps, one keyed by the
 * extension as given and one by its lower-case form. find tries the exact map first and falls back
 * to the lower-case one. builtIn fills a table through set from a fixed list.
 */
#include "staticfiles/media_type_table.h"

#include <array>
#include <utility>

#include "staticfiles/lower_case.h"

namespace staticfiles {
namespace {

std::optional<std::string_view> findIn(const std::map<std::string, std::string, std::less<>>& entries,
                                       std::string_view key) {
  const auto it = entries.find(key);
  if (it == entries.end()) return std::nullopt;
  // The view points into the string stored in the map, so it stays usable only while that entry is
  // neither replaced nor destroyed with the table.
  return std::string_view{it->second};
}

}  // namespace

MediaTypeTable MediaTypeTable::builtIn() {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> entries{{
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
  }};
  MediaTypeTable table;
  for (const auto& [extension, mediaType] : entries) table.set(extension, mediaType);
  return table;
}

void MediaTypeTable::set(std::string_view extension, std::string_view mediaType) {
  exact_.insert_or_assign(std::string{extension}, std::string{mediaType});
  // A later set with the same lower-case form overwrites: after set(".JS", "a") and set(".js",
  // "b"), find(".Js") yields "b", while find(".JS") still yields "a".
  lowerCase_.insert_or_assign(toLowerCase(extension), std::string{mediaType});
}

bool MediaTypeTable::contains(std::string_view extension) const { return exact_.find(extension) != exact_.end(); }

std::optional<std::string_view> MediaTypeTable::find(std::string_view extension) const {
  if (auto found = findIn(exact_, extension)) return found;
  // For ".PNG" in the built-in table, the exact map misses and the lookup of ".png" yields
  // "image/png".
  return findIn(lowerCase_, toLowerCase(extension));
}

}  // namespace staticfiles
