/*
 * Parses an If-Modified-Since value of the form "Sun, 06 Nov 1994 08:49:37 GMT" into seconds since
 * the Unix epoch. A Cursor consumes the text field by field, and each step either fails without
 * consuming or consumes exactly what it read. What remains must pass isZoneName. The date is then
 * range-checked, and the time of any zone other than UTC goes through the lookup; when the lookup
 * gives no offset, the time is kept as read.
 */
#include "staticfiles/http_date.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>

#include "base/ascii.h"
#include "staticfiles/local_zone.h"

namespace staticfiles {
namespace {

namespace chrono = std::chrono;
using namespace std::string_view_literals;

constexpr std::int64_t kSecondsPerDay = 86400;

// Indexed as chrono::weekday::c_encoding() counts: Sunday is 0.
constexpr std::array kDayNames{"Sun"sv, "Mon"sv, "Tue"sv, "Wed"sv, "Thu"sv, "Fri"sv, "Sat"sv};
constexpr std::array kMonthNames{"Jan"sv, "Feb"sv, "Mar"sv, "Apr"sv, "May"sv, "Jun"sv,
                                 "Jul"sv, "Aug"sv, "Sep"sv, "Oct"sv, "Nov"sv, "Dec"sv};

constexpr std::int64_t secondsAt(chrono::year_month_day date) {
  return chrono::sys_days{date}.time_since_epoch().count() * kSecondsPerDay;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads the value from left to right; every read fails without effect on
// the rest or consumes exactly what it read.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : rest_(text) {}

  std::string_view rest() const { return rest_; }

  bool take(std::string_view expected) {
    if (!rest_.starts_with(expected)) return false;
    rest_.remove_prefix(expected.size());
    return true;
  }

  // At least `fewest` and at most `most` decimal digits.
  std::optional<int> number(std::size_t fewest, std::size_t most) {
    std::size_t n = 0;
    int value = 0;
    while (n < most && n < rest_.size() && isDigit(rest_[n])) value = value * 10 + (rest_[n++] - '0');
    if (n < fewest) return std::nullopt;
    rest_.remove_prefix(n);
    return value;
  }

  // The position in `names` of the three-letter name that comes next.
  template <std::size_t N>
  std::optional<int> name(const std::array<std::string_view, N>& names) {
    // Only the next three bytes are compared, and a match consumes exactly those; positions count
    // from 0, so "Jan" gives 0.
    const auto found = std::find_if(names.begin(), names.end(),
                                    [&](std::string_view n) { return base::equalsIgnoreCase(rest_.substr(0, 3), n); });
    if (found == names.end()) return std::nullopt;
    rest_.remove_prefix(3);
    return static_cast<int>(found - names.begin());
  }

  // "." or "," and at least one digit, as far as the digits go.
  void skipFraction() {
    // A fraction such as ".5" or ",25" after the seconds is accepted and ignored; a lone "." is
    // left for the following take to reject.
    if (rest_.size() < 2 || (rest_[0] != '.' && rest_[0] != ',') || !isDigit(rest_[1])) return;
    rest_.remove_prefix(1);
    while (!rest_.empty() && isDigit(rest_.front())) rest_.remove_prefix(1);
  }

 private:
  std::string_view rest_;
};

// A sign and a number of hours from 0 to 23, with any number of digits.
bool isSignedHours(std::string_view s) {
  if (s.size() < 2 || (s[0] != '+' && s[0] != '-')) return false;
  int hours = 0;
  for (const char c : s.substr(1)) {
    if (!isDigit(c)) return false;
    // Capping at 24 keeps long digit strings from overflowing while they still fail the limit of
    // 23: "+0005" passes and "+99999999999" fails.
    hours = std::min(hours * 10 + (c - '0'), 24);
  }
  return hours <= 23;
}

bool isZoneName(std::string_view zone) {
  if (zone == "ChST" || zone == "MeST" || zone == "WITA") return true;
  if (zone == "GMT" || (zone.starts_with("GMT") && isSignedHours(zone.substr(3)))) return true;
  if (isSignedHours(zone)) return true;
  if (!std::all_of(zone.begin(), zone.end(), base::isUpper)) return false;
  // Otherwise the zone must be all capitals: any three letters such as "EST", or four or five
  // letters ending in 'T' such as "AEST". An empty zone passes all_of but fails the size check.
  return zone.size() == 3 || ((zone.size() == 4 || zone.size() == 5) && zone.back() == 'T');
}

}  // namespace

std::optional<std::int64_t> parseIfModifiedSince(std::string_view value, const ZoneNameLookup& localZone) {
  Cursor in{value};
  if (!in.name(kDayNames) || !in.take(", ")) return std::nullopt;
  const auto day = in.number(2, 2);
  if (!day || !in.take(" ")) return std::nullopt;
  const auto month = in.name(kMonthNames);
  if (!month || !in.take(" ")) return std::nullopt;
  const auto year = in.number(4, 4);
  if (!year || !in.take(" ")) return std::nullopt;
  const auto hour = in.number(1, 2);
  if (!hour || !in.take(":")) return std::nullopt;
  const auto minute = in.number(2, 2);
  if (!minute || !in.take(":")) return std::nullopt;
  const auto second = in.number(2, 2);
  if (!second) return std::nullopt;
  in.skipFraction();
  if (!in.take(" ")) return std::nullopt;
  const std::string_view zone = in.rest();
  if (!isZoneName(zone)) return std::nullopt;

  // name() counts months from 0 and chrono counts from 1.
  const chrono::year_month_day date{chrono::year{*year}, chrono::month{static_cast<unsigned>(*month + 1)},
                                    chrono::day{static_cast<unsigned>(*day)}};
  // date.ok() rejects days past the end of the month, such as 31 Apr; the hour may have two digits
  // up to 99, hence the range checks.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;

  // For 06 Nov 1994 08:49:37, 9075 days times 86400 gives 784080000, and adding 31777 gives
  // 784111777.
  const std::int64_t clock = secondsAt(date) + *hour * 3600 + *minute * 60 + *second;
  if (zone == "UTC") return clock;
  const auto offset = localZone(zone, clock);
  // The offset is subtracted, so an offset of +3600 turns 09:00 into 08:00; zones without an
  // offset, GMT among them, keep the time as read.
  return offset ? clock - *offset : clock;
}

std::optional<std::int64_t> parseIfModifiedSince(std::string_view value) {
  return parseIfModifiedSince(value, localZoneOffset);
}

}  // namespace staticfiles
