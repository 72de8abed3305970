#pragma once
// Reading the host's media-type database into the media-type table. Two
// formats exist: the glob files of the shared MIME-info database ("globs2":
// weight:type:glob[:flags] per line) and Apache-style "mime.types" files
// (a type followed by its extensions). The readers work on the text of one
// file; finding and opening the files is media_types.h's business.

#include <optional>
#include <string>
#include <string_view>

#include "staticfiles/media_type_table.h"

namespace staticfiles {

// What a type named by the host database becomes in the table: nothing when
// it is not a media type (its line is skipped); for a "text/" type without
// parameters, the lower-cased type with "; charset=utf-8"; an empty type for
// a "text/" type whose parameters name no charset (its files are sniffed,
// as the encoding is unknown); any other type as written.
std::optional<std::string> hostEntryType(std::string_view type);

// Glob-file lines add "*.ext" patterns only (no other wildcards), and never
// replace an entry that already exists for the extension as written: the
// built-in entries and earlier lines win.
void readGlobs2(std::string_view text, MediaTypeTable& table);

// mime.types lines replace existing entries, so later lines and later files
// win, also over the built-in entries. "#" starts a comment.
void readMimeTypes(std::string_view text, MediaTypeTable& table);

}  // namespace staticfiles
