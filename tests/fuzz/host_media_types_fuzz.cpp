// staticfiles::readGlobs2 and readMimeTypes on arbitrary text, into an
// empty table and into the built-in one.
//
// Invariants: glob lines never replace the built-in entries; after a
// mime.types text the extensions of its last usable line have that line's
// type; every type a line can give is empty, a "text/" type with a charset,
// or the type as written.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "staticfiles/host_media_types.h"
#include "staticfiles/media_type_table.h"

namespace {

constexpr std::pair<std::string_view, std::string_view> kBuiltIn[] = {
    {".css", "text/css; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".wasm", "application/wasm"},
};

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
  }
  return out;
}

std::vector<std::string_view> words(std::string_view line) {
  constexpr std::string_view blank = " \t\n\v\f\r";
  std::vector<std::string_view> out;
  for (;;) {
    const size_t start = line.find_first_not_of(blank);
    if (start == std::string_view::npos) return out;
    line.remove_prefix(start);
    const size_t end = line.find_first_of(blank);
    out.push_back(line.substr(0, end));
    if (end == std::string_view::npos) return out;
    line.remove_prefix(end);
  }
}

void checkType(std::string_view written, const std::optional<std::string>& type) {
  if (!type || type->empty()) return;
  if (written.starts_with("text/"))
    FUZZ_CHECK(type->find("charset") != std::string::npos || *type == written);
  else
    FUZZ_CHECK(*type == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(fuzz::bytes(data, size));

  staticfiles::MediaTypeTable globs = staticfiles::MediaTypeTable::builtIn();
  staticfiles::readGlobs2(text, globs);
  for (const auto& [extension, type] : kBuiltIn) FUZZ_CHECK(globs.find(extension) == type);
  staticfiles::MediaTypeTable emptyGlobs;
  staticfiles::readGlobs2(text, emptyGlobs);

  staticfiles::MediaTypeTable mime = staticfiles::MediaTypeTable::builtIn();
  staticfiles::readMimeTypes(text, mime);
  staticfiles::MediaTypeTable emptyMime;
  staticfiles::readMimeTypes(text, emptyMime);

  // The last line that sets anything decides its extensions.
  const std::vector<std::string_view> all = lines(text);
  for (auto line = all.rbegin(); line != all.rend(); ++line) {
    const std::vector<std::string_view> fields = words(*line);
    if (fields.size() < 2 || fields[0].starts_with('#') || fields[1].starts_with('#')) continue;
    const std::optional<std::string> type = staticfiles::hostEntryType(fields[0]);
    if (!type) continue;
    checkType(fields[0], type);
    const std::string extension = "." + std::string(fields[1]);
    FUZZ_CHECK(mime.find(extension) == *type);
    FUZZ_CHECK(emptyMime.find(extension) == *type);
    break;
  }
  for (std::string_view line : all) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view rest = line.substr(colon + 1);
    checkType(rest.substr(0, rest.find(':')), staticfiles::hostEntryType(rest.substr(0, rest.find(':'))));
  }
  return 0;
}
