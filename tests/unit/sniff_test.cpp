// Content sniffing: one row per signature, then the rows where order,
// leading white space, length limits and the 512-byte window decide.

#include "staticfiles/sniff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace staticfiles {
namespace {

using namespace std::string_literals;

// The expected results, spelt out exactly as the sniffer must return them, charset included.
constexpr auto kHtml = "text/html; charset=utf-8";
constexpr auto kText = "text/plain; charset=utf-8";
constexpr auto kBinary = "application/octet-stream";

// The name becomes the suffix of the test's name through caseName, so within a suite it must be
// unique and hold only letters, digits and underscores.
struct SniffCase {
  std::string name;
  std::string data;
  std::string expected;
};

// Most significant byte first: 24 gives the bytes 00 00 00 18.
std::string bigEndian32(unsigned value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
          static_cast<char>(value)};
}

// An ISO media "ftyp" box of `size` bytes, padded to `length` bytes of data,
// with `brand` written at `offset`.
std::string ftyp(unsigned size, std::size_t length, std::size_t offset, const std::string& brand) {
  // ftyp(24, 24, 8, "mp42") gives the size 00 00 00 18, then "ftyp" at 4 to 7, "mp42" at 8 to 11,
  // and NUL bytes up to 23. If offset is past length, replace throws std::out_of_range, and a
  // brand that runs past length makes the data longer.
  std::string data = bigEndian32(size) + "ftyp";
  data.resize(length, '\0');
  data.replace(offset, brand.size(), brand);
  return data;
}

class Sniff : public ::testing::TestWithParam<SniffCase> {};

// Each case is a single call on its data, compared with the expected type as a whole string.
TEST_P(Sniff, Type) { EXPECT_EQ(sniffContentType(GetParam().data), GetParam().expected); }

std::string caseName(const ::testing::TestParamInfo<SniffCase>& info) { return info.param.name; }

// Tag names are matched without regard to case, and must be followed by a space or '>'. So
// "<BREAD>", a tag cut off at the end, and a newline after the name all give text. Only tab,
// newline, form feed, carriage return and space are skipped in front; a leading vertical tab makes
// the data binary. The XML test is case-sensitive and comes after the HTML test.
INSTANTIATE_TEST_SUITE_P(
    HtmlAndXml, Sniff,
    ::testing::Values(
        SniffCase{"Doctype", "<!DOCTYPE html>", kHtml}, SniffCase{"Html", "<html lang=en>", kHtml},
        SniffCase{"Head", "<HEAD>", kHtml}, SniffCase{"Script", "<script src=x>", kHtml},
        SniffCase{"Iframe", "<iframe>", kHtml}, SniffCase{"H1", "<h1>Title", kHtml},
        SniffCase{"Div", "<Div class=a>", kHtml}, SniffCase{"Font", "<font>", kHtml},
        SniffCase{"Table", "<table>", kHtml}, SniffCase{"Anchor", "<a href=x>", kHtml},
        SniffCase{"Style", "<style>", kHtml}, SniffCase{"Title", "<title>", kHtml}, SniffCase{"Bold", "<b>", kHtml},
        SniffCase{"Body", "<body>", kHtml}, SniffCase{"Br", "<br>", kHtml}, SniffCase{"Paragraph", "<p>", kHtml},
        SniffCase{"Comment", "<!-- note -->", kHtml}, SniffCase{"AfterLeadingWhiteSpace", "\t\n\f\r <html>", kHtml},
        SniffCase{"TagMustEndAtBlankOrBracket", "<BREAD>", kText}, SniffCase{"TagCutOffAtTheEnd", "<html", kText},
        SniffCase{"TagFollowedByNewline", "<html\n>", kText},
        SniffCase{"VerticalTabIsNotLeadingWhiteSpace", "\v<html>", kBinary},
        SniffCase{"Xml", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
        SniffCase{"XmlAfterWhiteSpace", "\n <?xml", "text/xml; charset=utf-8"},
        SniffCase{"XmlIsCaseSensitive", "<?XML version", kText}, SniffCase{"HtmlBeforeXmlCheck", "<html><?xml", kHtml}),
    caseName);

// Only the HTML and XML tests skip leading white space, so " %PDF" is plain text. A signature
// matches only when every byte of its pattern is there: "RIFF....WEBPV" is too short, "OggS" must
// be followed by a NUL, and a BOM with a single byte after it is not UTF-16. The font-object test
// looks for "LP" at offsets 34 and 35 whatever the bytes before it, spaces included.
INSTANTIATE_TEST_SUITE_P(
    Magic, Sniff,
    ::testing::Values(
        SniffCase{"Pdf", "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n", "application/pdf"},
        SniffCase{"PdfNotAfterWhiteSpace", " %PDF-1.7", kText},
        SniffCase{"PostScript", "%!PS-Adobe-3.0", "application/postscript"},
        SniffCase{"Utf16Be", "\xFE\xFF\0h"s, "text/plain; charset=utf-16be"},
        SniffCase{"Utf16BeTooShort", "\xFE\xFF\0"s, kBinary},
        SniffCase{"Utf16Le", "\xFF\xFEh\0"s, "text/plain; charset=utf-16le"},
        SniffCase{"Utf8Bom", "\xEF\xBB\xBF\x01"s, "text/plain; charset=utf-8"},
        SniffCase{"Icon", "\0\0\1\0\1\0"s, "image/x-icon"}, SniffCase{"Cursor", "\0\0\2\0\1\0"s, "image/x-icon"},
        SniffCase{"Bmp", "BM\x36\x00"s, "image/bmp"}, SniffCase{"Gif87", "GIF87a", "image/gif"},
        SniffCase{"Gif89", "GIF89a\1\0"s, "image/gif"}, SniffCase{"Webp", "RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
        SniffCase{"WebpTooShort", "RIFF\x24\0\0\0WEBPV"s, kBinary},
        SniffCase{"Png", "\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR"s, "image/png"},
        SniffCase{"Jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"}, SniffCase{"Aiff", "FORM\0\0\0\0AIFF"s, "audio/aiff"},
        SniffCase{"Mp3", "ID3\x03\0"s, "audio/mpeg"}, SniffCase{"Ogg", "OggS\0\x02"s, "application/ogg"},
        SniffCase{"OggWithoutNul", "OggS\x01", kBinary}, SniffCase{"Midi", "MThd\0\0\0\x06\0\1"s, "audio/midi"},
        SniffCase{"Avi", "RIFF\0\0\0\0AVI LIST"s, "video/avi"},
        SniffCase{"Wave", "RIFF\0\0\0\0WAVEfmt "s, "audio/wave"},
        SniffCase{"Webm", "\x1A\x45\xDF\xA3\x01"s, "video/webm"},
        SniffCase{"EmbeddedOpenType", std::string(34, '\x01') + "LP", "application/vnd.ms-fontobject"},
        SniffCase{"EmbeddedOpenTypeCountsWhiteSpace", std::string(34, ' ') + "LP", "application/vnd.ms-fontobject"},
        SniffCase{"TrueType", "\0\1\0\0\0\x0F"s, "font/ttf"}, SniffCase{"OpenType", "OTTO\0\x0B"s, "font/otf"},
        SniffCase{"FontCollection", "ttcf\0\1"s, "font/collection"}, SniffCase{"Woff", "wOFF\0\1"s, "font/woff"},
        SniffCase{"Woff2", "wOF2\0\1"s, "font/woff2"}, SniffCase{"Gzip", "\x1F\x8B\x08\0"s, "application/x-gzip"},
        SniffCase{"Zip", "PK\x03\x04\x14\0"s, "application/zip"},
        SniffCase{"Rar4", "Rar!\x1A\x07\0"s, "application/x-rar-compressed"},
        SniffCase{"Rar5", "Rar!\x1A\x07\x01\0"s, "application/x-rar-compressed"},
        SniffCase{"Wasm", "\0asm\1\0\0\0"s, "application/wasm"}),
    caseName);

// Brands are read from offset 8 and from 16 up to the box's end; offset 12 is the minor version. A
// box longer than the data, or one whose size is not a multiple of four, is not MP4.
INSTANTIATE_TEST_SUITE_P(Mp4, Sniff,
                         ::testing::Values(SniffCase{"MajorBrand", ftyp(24, 24, 8, "mp42"), "video/mp4"},
                                           SniffCase{"CompatibleBrand", ftyp(24, 32, 20, "mp41"), "video/mp4"},
                                           SniffCase{"MinorVersionIsNotABrand", ftyp(24, 24, 12, "mp42"), kBinary},
                                           SniffCase{"BrandBeyondTheBox", ftyp(16, 24, 16, "mp42"), kBinary},
                                           SniffCase{"BoxLongerThanData", ftyp(28, 24, 8, "mp42"), kBinary},
                                           SniffCase{"BoxSizeNotMultipleOfFour", ftyp(22, 24, 8, "mp42"), kBinary},
                                           // Order matters: an icon header is also a valid box size...
                                           SniffCase{"IconComesFirst", "\0\0\1\0ftypmp42"s + std::string(244, '\0'),
                                                     "image/x-icon"},
                                           // ...and an MP4 file may hold "LP" where the font test looks.
                                           SniffCase{"Mp4BeforeEmbeddedOpenType",
                                                     ftyp(36, 36, 34, "LP").replace(8, 4, "mp42"), "video/mp4"}),
                         caseName);

// Empty data is text. ESC (1B), DEL (7F) and bytes from 80 up count as text; NUL and the control
// bytes 08, 0B, 0E, 1A and 1F make the data binary, while tab, newline, form feed and carriage
// return do not.
INSTANTIATE_TEST_SUITE_P(
    TextAndFallback, Sniff,
    ::testing::Values(SniffCase{"Empty", "", kText}, SniffCase{"OnlyWhiteSpace", " \r\n\t\f", kText},
                      SniffCase{"Plain", "hello,\tworld\r\n", kText},
                      SniffCase{"EscapeAndHighBytesAreText", "\x1B[1m\xC3\xA9\x7F", kText},
                      SniffCase{"Nul", "text\0"s, kBinary}, SniffCase{"ControlByte08", "a\x08", kBinary},
                      SniffCase{"VerticalTab", "a\vb", kBinary}, SniffCase{"ControlByte0E", "a\x0E", kBinary},
                      SniffCase{"ControlByte1A", "a\x1A", kBinary}, SniffCase{"ControlByte1F", "a\x1F", kBinary}),
    caseName);

// Only bytes 0 to 511 are looked at. A NUL at index 511 counts but one at 512 does not. 506 spaces
// put "<html>"'s '>' at index 511, inside the window; 507 spaces push it to 512, and the tag no
// longer counts.
INSTANTIATE_TEST_SUITE_P(FirstBytesOnly, Sniff,
                         ::testing::Values(SniffCase{"NulInsideWindow", std::string(511, 'a') + '\0', kBinary},
                                           SniffCase{"NulBeyondWindow", std::string(512, 'a') + '\0', kText},
                                           SniffCase{"TagBeyondWindow", std::string(512, ' ') + "<html>", kText},
                                           SniffCase{"TagEndBeyondWindow", std::string(507, ' ') + "<html>", kText},
                                           SniffCase{"TagEndAtWindowEdge", std::string(506, ' ') + "<html>", kHtml}),
                         caseName);

}  // namespace
}  // namespace staticfiles
