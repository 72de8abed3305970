// What happens to a value's text after it has been cut out of the file:
// backslash escapes (double-quoted values only) and $NAME / ${NAME}
// references (unquoted and double-quoted values). Both work on bytes; the
// bytes they look at are ASCII, so any UTF-8 around them passes through.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/status.h"

namespace envfile {

// \n and \r become LF and CR; any other backslash pair gives its second
// character, except that \$ is kept for expandReferences to handle.
std::string unescapeDoubleQuoted(std::string_view text);

// Replaces each $NAME, ${NAME}, ${NAME or $NAME} (NAME from A-Z, 0-9, "_")
// by `lookup(NAME)`; \$... gives its own text without the backslash, and a
// "$" without a name stays as written.
// Fails when the result would grow past `limit` bytes.
using Lookup = std::function<std::string_view(std::string_view name)>;
base::Status expandReferences(std::string_view text, const Lookup& lookup, std::size_t limit, std::string& out);

}  // namespace envfile
