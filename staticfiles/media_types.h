#pragma once
// Media type of a static file from its name. The extension of the path as
// requested is looked up in the media-type table: the built-in entries,
// extended once, at the first lookup of the process, from the host's
// media-type database. When the name does not decide the type, the caller
// reads up to kSniffLength bytes from the start of the file and asks
// sniffContentType (sniff.h):
//
//   std::string type = typeByExtension(path).value_or("");
//   if (type.empty()) type = sniffContentType(firstBytesOfTheFile);

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "staticfiles/media_type_table.h"

namespace staticfiles {

// The extension of the last element of `filePath`: from its last "." to
// the end, the "." included (".gz" for "archive.tar.gz", ".htaccess" for
// ".htaccess"); empty when that element holds no ".". A symbolic link is
// thus typed by its own name.
std::string_view extensionOf(std::string_view filePath);

// The media type for the file's name, or nothing when its content must
// decide: no extension, no entry, or an entry with an empty type.
std::optional<std::string> typeByExtension(std::string_view filePath, const MediaTypeTable& table);

// The same with the process-wide table, filled from the host's files at the
// first call; concurrent first calls wait for that one fill.
std::optional<std::string> typeByExtension(std::string_view filePath);

// Where the host keeps its media-type database.
struct HostMediaTypeFiles {
  std::vector<std::string> globFiles;       // the first that opens is read, and no other file
  std::vector<std::string> mimeTypesFiles;  // each that opens is read, only when no glob file opens
};
HostMediaTypeFiles defaultHostMediaTypeFiles();

// The built-in table extended from `files`, each read as a host file
// (base/file.h). Files that cannot be opened are skipped silently.
MediaTypeTable loadMediaTypeTable(const HostMediaTypeFiles& files,
                                  const base::TextFileReader& read = base::readTextFile);

}  // namespace staticfiles
