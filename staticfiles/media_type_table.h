#pragma once
// The media-type table: file-name extensions (with their leading ".") to
// media types. Every entry is found by its extension exactly as written and
// by the lower-case form of it; when two extensions share a lower-case form,
// the one set later is found by that form. An entry may hold an empty type,
// which means that files with the extension are typed by their content.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace staticfiles {

class MediaTypeTable {
 public:
  // The 16 entries the service knows without asking the host.
  static MediaTypeTable builtIn();

  // Adds or replaces the entry for `extension`.
  void set(std::string_view extension, std::string_view mediaType);

  // Whether an entry exists for `extension` exactly as written.
  bool contains(std::string_view extension) const;

  // The entry for `extension` as written, else the one for its lower-case
  // form. An exact entry ends the search, even when its type is empty.
  std::optional<std::string_view> find(std::string_view extension) const;

 private:
  using Entries = std::map<std::string, std::string, std::less<>>;
  Entries exact_;
  Entries lowerCase_;
};

}  // namespace staticfiles
