/*
 * Turns a file path into a media type through its extension. extensionOf cuts the last path
 * element at its last dot. typeByExtension looks that up in a table and treats a missing or empty
 * entry as no answer. loadMediaTypeTable starts from the built-in entries and extends them from
 * the host's files.
 */
#include "staticfiles/media_types.h"

#include "staticfiles/host_media_types.h"

namespace staticfiles {

std::string_view extensionOf(std::string_view filePath) {
  // With no "/", rfind gives npos, and npos + 1 wraps to 0, so the whole path is the base name.
  const std::string_view baseName = filePath.substr(filePath.rfind('/') + 1);
  const std::size_t dot = baseName.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : baseName.substr(dot);
}

std::optional<std::string> typeByExtension(std::string_view filePath, const MediaTypeTable& table) {
  const std::string_view extension = extensionOf(filePath);
  if (extension.empty()) return std::nullopt;
  const auto type = table.find(extension);
  if (!type || type->empty()) return std::nullopt;
  return std::string{*type};
}

std::optional<std::string> typeByExtension(std::string_view filePath) {
  // A function-local static is initialised exactly once, and callers that
  // arrive during the fill wait for it; afterwards the table is only read.
  static const MediaTypeTable table = loadMediaTypeTable(defaultHostMediaTypeFiles());
  return typeByExtension(filePath, table);
}

HostMediaTypeFiles defaultHostMediaTypeFiles() {
  return {
      {"/usr/local/share/mime/globs2", "/usr/share/mime/globs2"},
      {"/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types", "/etc/httpd/conf/mime.types"},
  };
}

MediaTypeTable loadMediaTypeTable(const HostMediaTypeFiles& files, const base::TextFileReader& read) {
  MediaTypeTable table = MediaTypeTable::builtIn();
  std::string text;
  for (const std::string& path : files.globFiles) {
    if (read(path, text).ok()) {
      readGlobs2(text, table);
      // Returning here means the mime.types files are read only when no glob file could be read.
      return table;
    }
  }
  for (const std::string& path : files.mimeTypesFiles) {
    if (read(path, text).ok()) readMimeTypes(text, table);
  }
  return table;
}

}  // namespace staticfiles
