/*
 * Decodes query-string components, splits a query into ordered key and value pairs, looks a key
 * up, and escapes one component. parseQuery cuts at each '&', then at the first '=', and passes
 * both sides through decodeQueryPart. queryValue scans the pairs in order.
 */
#include "http/query.h"

#include "http/hex.h"

namespace http {

std::string decodeQueryPart(std::string_view part) {
  // Text without '%' or '+' needs no decoding and is copied whole.
  if (part.find_first_of("%+") == std::string_view::npos) return std::string(part);
  std::string out;
  out.reserve(part.size());
  for (size_t i = 0; i < part.size(); ++i) {
    char c = part[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Fewer than two bytes after the '%': for "a%4", i is 1 and 3 >= 3, so "%4" is kept and the
      // result is "a%4".
      if (i + 2 >= part.size()) {
        // Too short to be an escape: the rest is copied as it stands.
        out.append(part.substr(i));
        break;
      }
      int hi = hexValue(part[i + 1]), lo = hexValue(part[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
      } else {
        // For "%zz" the '%' is kept and both 'z' bytes are then copied by later turns.
        out += '%';  // the next byte is decoded on its own
      }
    } else {
      out += c;
    }
  }
  return out;
}

QueryArgs parseQuery(std::string_view query) {
  QueryArgs args;
  while (true) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    std::string key = decodeQueryPart(pair.substr(0, eq));
    // A pair without '=' gets an empty value: "a" gives ("a", "").
    std::string value = eq == std::string_view::npos ? std::string() : decodeQueryPart(pair.substr(eq + 1));
    // Empty pairs from "&&" or a bare "=" are dropped; "=v" and "k=" are kept.
    if (!key.empty() || !value.empty()) args.emplace_back(std::move(key), std::move(value));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return args;
}

std::string_view queryValue(const QueryArgs& args, std::string_view key) {
  for (const auto& [k, v] : args)
    if (k == key) return v;
  return {};
}

std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (char c : s) {
    // The unsigned byte keeps b >> 4 within 0 to 15 for bytes above 0x7F.
    unsigned char b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
        b == '_' || b == '~') {
      out += c;
    } else if (b == ' ') {
      out += '+';
    } else {
      out += '%';
      // '/' (0x2F) becomes "%2F", and a byte 0xE9 becomes "%E9".
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

}  // namespace http
