// Reading a multipart/form-data request body: the boundary from the
// Content-Type, and a check that the body is a well-formed sequence of parts.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace http {

// The boundary parameter of a multipart/form-data Content-Type, or empty
// when the type is another one or names no boundary.
std::string formBoundary(std::string_view contentType);

// Reads `body` as parts separated by "--<boundary>" lines; a body that does
// not parse fails as invalid, with the reason.
base::Status readMultipartForm(std::string_view body, std::string_view boundary);

}  // namespace http
