#pragma once
// Syntax of a media type as HTTP writes it (RFC 9110, section 8.3.1):
// type "/" subtype, then parameters, each written
// OWS ";" OWS [ name "=" ( token / quoted-string ) ].
// The check is strict: no white space around the whole, none around "=".

#include <optional>
#include <string_view>

namespace staticfiles {

struct MediaTypeSyntax {
  std::string_view type;
  std::string_view subtype;
  bool hasParameters = false;
  bool hasCharset = false;  // a "charset" parameter (any case) with a non-empty value
};

std::optional<MediaTypeSyntax> parseMediaType(std::string_view text);

}  // namespace staticfiles
