// How the values of a formatted log entry are written. A text from outside
// the program (a request path, a failure text that holds one) must not be
// able to start a line of its own in the log, nor move a terminal's cursor
// onto another, so a text that holds such a character is written in its
// quoted form (quote.h). Every other text, and every other value, is written
// as fmt writes it: a TAB or a DEL neither ends a line nor moves the cursor,
// and stays. The program's own texts that span lines by design (stack texts)
// are handed over as Verbatim and written unchanged.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <type_traits>

namespace serverlog {

struct Verbatim {
  std::string text;
};

// A text value of an entry, quoted when needsQuoting() says so.
struct OutsideText {
  std::string_view text;
};

// True when `text` holds a control byte other than TAB (below 0x20), a C1
// control character (U+0080 to U+009F, among them NEL) or a line or
// paragraph separator (U+2028, U+2029).
bool needsQuoting(std::string_view text);

template <class T>
auto logValue(const T& value)
    -> std::conditional_t<std::is_convertible_v<const T&, std::string_view>, OutsideText, const T&> {
  if constexpr (std::is_convertible_v<const T&, std::string_view>)
    return OutsideText{value};
  else
    return value;
}

template <class T>
using LogValue = decltype(logValue(std::declval<const T&>()));

// The text of an entry: `format` with the values written as above.
template <class... T>
std::string formatText(fmt::format_string<LogValue<T>...> format, const T&... values) {
  return fmt::format(format, logValue(values)...);
}

}  // namespace serverlog

template <>
struct fmt::formatter<serverlog::OutsideText> : fmt::formatter<std::string_view> {
  auto format(const serverlog::OutsideText& value, fmt::format_context& ctx) const -> decltype(ctx.out());
};

template <>
struct fmt::formatter<serverlog::Verbatim> : fmt::formatter<std::string_view> {
  auto format(const serverlog::Verbatim& value, fmt::format_context& ctx) const -> decltype(ctx.out()) {
    return fmt::formatter<std::string_view>::format(value.text, ctx);
  }
};
