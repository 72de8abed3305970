/*
 * Decides which log texts must be quoted and formats OutsideText values either as given or in
 * their quoted form.
 */
#include "serverlog/log_values.h"

#include "serverlog/quote.h"

namespace serverlog {

bool needsQuoting(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 && byte != '\t') return true;
    // Only bytes from 0xC2 up can lead the sequences checked below, and a final byte has no
    // follower to check.
    if (byte < 0xC2 || i + 1 == text.size()) continue;
    const auto next = static_cast<unsigned char>(text[i + 1]);
    // C2 80 to C2 9F encode U+0080 to U+009F in UTF-8; E2 80 A8 and E2 80 A9 below encode U+2028
    // and U+2029.
    if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) return true;
    if (byte == 0xE2 && next == 0x80 && i + 2 < text.size() && (text[i + 2] == '\xA8' || text[i + 2] == '\xA9'))
      return true;
  }
  return false;
}

}  // namespace serverlog

auto fmt::formatter<serverlog::OutsideText>::format(const serverlog::OutsideText& value, fmt::format_context& ctx) const
    -> decltype(ctx.out()) {
  if (!serverlog::needsQuoting(value.text)) return fmt::formatter<std::string_view>::format(value.text, ctx);
  return fmt::formatter<std::string_view>::format(serverlog::quote(value.text), ctx);
}
