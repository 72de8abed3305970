#include "staticfiles/sniff.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/ascii.h"

namespace staticfiles {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kHtml = "text/html; charset=utf-8";

bool isLeadingWhiteSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// `tag` (written in capitals) at the start of `data`, letters in any case,
// followed by a blank or ">", so that "<BR" does not match "<BREAD".
bool startsWithHtmlTag(std::string_view data, std::string_view tag) {
  if (data.size() <= tag.size()) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    if (base::toUpper(data[i]) != tag[i]) return false;
  }
  const char next = data[tag.size()];
  return next == ' ' || next == '>';
}

constexpr std::array kHtmlTags{
    "<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv,  "<SCRIPT"sv, "<IFRAME"sv, "<H1"sv,   "<DIV"sv, "<FONT"sv,
    "<TABLE"sv,         "<A"sv,    "<STYLE"sv, "<TITLE"sv,  "<B"sv,      "<BODY"sv, "<BR"sv,  "<P"sv,
    "<!--"sv,
};

// An ISO base media file whose "ftyp" box names the brand "mp4" as its major
// or one of its compatible brands (offset 12 holds the minor version).
bool isMp4(std::string_view data) {
  if (data.size() < 12) return false;
  std::uint64_t boxSize = 0;
  for (std::size_t i = 0; i < 4; ++i) boxSize = (boxSize << 8) | static_cast<unsigned char>(data[i]);
  if (boxSize % 4 != 0 || boxSize > data.size() || data.substr(4, 4) != "ftyp") return false;
  for (std::size_t offset = 8; offset < boxSize; offset += 4) {
    if (offset != 12 && data.substr(offset, 3) == "mp4") return true;
  }
  return false;
}

// Control bytes that do not occur in text; TAB, LF, FF, CR and ESC do.
bool isBinaryByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

// A binary format recognised at the very start of the data, leading white
// space included: `head`, then `gap` bytes of any value, then `tail`, and
// the data at least that long; or, where bytes alone cannot tell, `test`.
struct Magic {
  std::string_view type;
  std::string_view head;
  std::size_t gap = 0;
  std::string_view tail = {};
  bool (*test)(std::string_view data) = nullptr;

  bool matches(std::string_view data) const {
    if (test != nullptr) return test(data);
    return data.size() >= head.size() + gap + tail.size() && data.starts_with(head) &&
           data.substr(head.size() + gap, tail.size()) == tail;
  }
};

// In order: some files fit two rows (an icon header is also a valid MP4 box
// size; an MP4 file may hold "LP" where the font row looks).
constexpr std::array kMagic{
    Magic{"application/pdf", "%PDF-"},
    Magic{"application/postscript", "%!PS-Adobe-"},
    Magic{"text/plain; charset=utf-16be", "\xFE\xFF", 2},
    Magic{"text/plain; charset=utf-16le", "\xFF\xFE", 2},
    Magic{"text/plain; charset=utf-8", "\xEF\xBB\xBF", 1},
    Magic{"image/x-icon", "\x00\x00\x01\x00"sv},
    Magic{"image/x-icon", "\x00\x00\x02\x00"sv},
    Magic{"image/bmp", "BM"},
    Magic{"image/gif", "GIF87a"},
    Magic{"image/gif", "GIF89a"},
    Magic{"image/webp", "RIFF", 4, "WEBPVP"},
    Magic{"image/png", "\x89PNG\r\n\x1A\n"},
    Magic{"image/jpeg", "\xFF\xD8\xFF"},
    Magic{"audio/aiff", "FORM", 4, "AIFF"},
    Magic{"audio/mpeg", "ID3"},
    Magic{"application/ogg", "OggS\x00"sv},
    Magic{"audio/midi", "MThd\x00\x00\x00\x06"sv},
    Magic{"video/avi", "RIFF", 4, "AVI "},
    Magic{"audio/wave", "RIFF", 4, "WAVE"},
    Magic{"video/mp4", {}, 0, {}, isMp4},
    Magic{"video/webm", "\x1A\x45\xDF\xA3"},
    Magic{"application/vnd.ms-fontobject", "", 34, "LP"},
    Magic{"font/ttf", "\x00\x01\x00\x00"sv},
    Magic{"font/otf", "OTTO"},
    Magic{"font/collection", "ttcf"},
    Magic{"font/woff", "wOFF"},
    Magic{"font/woff2", "wOF2"},
    Magic{"application/x-gzip", "\x1F\x8B\x08"},
    Magic{"application/zip", "PK\x03\x04"},
    Magic{"application/x-rar-compressed", "Rar!\x1A\x07\x00"sv},
    Magic{"application/x-rar-compressed", "Rar!\x1A\x07\x01\x00"sv},
    Magic{"application/wasm", "\x00\x61\x73\x6D"sv},
};

std::string_view sniff(std::string_view data) {
  const std::size_t textStart = std::find_if_not(data.begin(), data.end(), isLeadingWhiteSpace) - data.begin();
  const std::string_view text = data.substr(textStart);

  for (const std::string_view tag : kHtmlTags) {
    if (startsWithHtmlTag(text, tag)) return kHtml;
  }
  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";
  for (const Magic& magic : kMagic) {
    if (magic.matches(data)) return magic.type;
  }
  if (std::none_of(text.begin(), text.end(), isBinaryByte)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace

std::string sniffContentType(std::string_view firstBytes) {
  return std::string{sniff(firstBytes.substr(0, kSniffLength))};
}

}  // namespace staticfiles
