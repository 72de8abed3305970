// Form bodies: the boundary from the Content-Type and the check of the parts.
#include "http/multipart.h"

#include <gtest/gtest.h>

namespace {

// Only multipart/form-data gives a boundary, type and parameter names matched in any case and a
// quoted value unquoted; any other type, or no boundary parameter, gives an empty string.
TEST(FormBoundary, FromContentType) {
  struct Row {
    const char* contentType;
    const char* boundary;
  } rows[] = {
      {"multipart/form-data; boundary=XyZ", "XyZ"},
      {"Multipart/Form-Data;BOUNDARY=\"a b\"", "a b"},
      {"multipart/form-data; charset=utf-8; boundary=q", "q"},
      {"multipart/form-data", ""},
      {"multipart/mixed; boundary=XyZ", ""},
      {"text/plain; boundary=XyZ", ""},
      {"", ""},
  };
  for (const Row& r : rows) EXPECT_EQ(http::formBoundary(r.contentType), r.boundary) << r.contentType;
}

// With boundary b, a preamble, an epilogue, bare line feeds, binary values and a body that is only
// the closing delimiter all parse; an empty body, no delimiter, headers with no blank line after
// them, a header line without a colon, a part with no delimiter after it, or a delimiter followed
// by other bytes do not.
TEST(MultipartForm, WellFormedAndBrokenBodies) {
  using namespace std::literals;
  struct Row {
    std::string_view body;
    bool parses;
  } rows[] = {
      {"--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--b--\r\n", true},
      {"preamble\r\n--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--b\r\n"
       "Content-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\n\x00\xff\r\n--b--epilogue"sv,
       true},
      {"--b\nX: y\n\nbare line feeds\n--b--\n", true},
      {"--b--\r\n", true},
      {"", false},
      {"no boundary", false},
      {"--b\r\nContent-Disposition: form-data\r\n", false},
      {"--b\r\nnot a header\r\n\r\nv\r\n--b--", false},
      {"--b\r\nX: y\r\n\r\nvalue without end", false},
      {"--b\r\nX: y\r\n\r\nv\r\n--bjunk\r\n", false},
  };
  for (const Row& r : rows) EXPECT_EQ(http::readMultipartForm(r.body, "b").ok(), r.parses) << r.body;
}

}  // namespace
