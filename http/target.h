// The request target taken apart: host, path, query and fragment, and the
// path percent-decoded and normalised so that it always starts with "/",
// holds no empty and no ".." segment, and never climbs above "/".
#pragma once

#include <string>
#include <string_view>

namespace http {

struct RequestUri {
  std::string host;  // lower-cased, userinfo removed; empty when the request names none
  std::string_view rawPath;
  std::string path;        // decoded and normalised; "/" when empty
  std::string_view query;  // raw, undecoded
  std::string_view fragment;
  bool schemeMissing = false;  // the target began with ":" and a scheme was looked for
};

// Splits `target` (with the Host header value, empty when absent) into a
// RequestUri. Views in the result point into `target`.
RequestUri parseTarget(std::string_view target, std::string_view hostHeader);

// Percent-decodes `raw` and resolves ".", ".." and runs of "/".
std::string normalizePath(std::string_view raw);

}  // namespace http
