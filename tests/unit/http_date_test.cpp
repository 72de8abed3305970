// HTTP dates: writing Last-Modified, reading If-Modified-Since, and the
// names of the host's local time zone.

#include "staticfiles/http_date.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/imf_date.h"
#include "staticfiles/local_zone.h"

namespace staticfiles {
namespace {

constexpr std::int64_t kExample = 1741079107;  // Tue, 04 Mar 2025 09:05:07 GMT
constexpr std::int64_t kHour = 3600;

// Matches ZoneNameLookup but knows no local names, so every accepted zone form reads as UTC.
std::optional<std::int32_t> noLocalNames(std::string_view, std::int64_t) { return std::nullopt; }

TEST(FormatImfDate, WritesImfFixdate) {
  const std::vector<std::pair<std::int64_t, std::string>> cases{
      {kExample, "Tue, 04 Mar 2025 09:05:07 GMT"},
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {1709208000, "Thu, 29 Feb 2024 12:00:00 GMT"},
      {-62167219200, "Sat, 01 Jan 0000 00:00:00 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
      // Beyond four digits of year: clamped, so the text keeps its form.
      {253402300800, "Fri, 31 Dec 9999 23:59:59 GMT"},
      {INT64_MAX, "Fri, 31 Dec 9999 23:59:59 GMT"},
      {INT64_MIN, "Sat, 01 Jan 0000 00:00:00 GMT"},
  };
  // Every result is 29 characters, even for the clamped values past either end of the four-digit
  // years.
  for (const auto& [seconds, expected] : cases) {
    EXPECT_EQ(base::formatImfDate(seconds), expected) << seconds;
    EXPECT_EQ(base::formatImfDate(seconds).size(), 29u);
  }
}

TEST(ParseIfModifiedSince, ReadsBackWhatFormatWrites) {
  // A round trip through formatImfDate, negative seconds included.
  for (const std::int64_t seconds : {std::int64_t{0}, kExample, std::int64_t{-86401}, std::int64_t{951825599}}) {
    EXPECT_EQ(parseIfModifiedSince(base::formatImfDate(seconds), noLocalNames), seconds) << seconds;
  }
}

struct ParseCase {
  std::string value;
  std::optional<std::int64_t> expected;
};

// Defaults to noLocalNames, so a value is read as UTC unless a test passes its own lookup.
void expectParses(const std::vector<ParseCase>& cases, const ZoneNameLookup& localZone = noLocalNames) {
  for (const auto& [value, expected] : cases) {
    // Quoting the value in the failure message exposes leading and trailing blanks.
    EXPECT_EQ(parseIfModifiedSince(value, localZone), expected) << '"' << value << '"';
  }
}

// Case does not matter in day and month names, a one-digit hour is allowed, and fractional seconds
// after '.' or ',' are dropped: .999 still yields kExample.
TEST(ParseIfModifiedSince, AcceptsTheLenientPartsOfRfc1123) {
  expectParses({
      {"Tue, 04 Mar 2025 09:05:07 GMT", kExample},
      {"tue, 04 mAR 2025 09:05:07 GMT", kExample},
      {"TUE, 04 MAR 2025 09:05:07 GMT", kExample},
      {"Sun, 04 Mar 2025 09:05:07 GMT", kExample},  // the day name is not checked
      {"Tue, 04 Mar 2025 9:05:07 GMT", kExample},
      {"Tue, 04 Mar 2025 09:05:07.999 GMT", kExample},
      {"Tue, 04 Mar 2025 09:05:07,5 GMT", kExample},
      {"Tue, 04 Mar 2025 09:05:07.12345678901234567890 GMT", kExample},
      {"Thu, 29 Feb 2024 12:00:00 GMT", 1709208000},
      {"Sat, 01 Jan 0000 00:00:00 GMT", -62167219200},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
  });
}

TEST(ParseIfModifiedSince, AcceptsTheZoneNameFormsAsUtcWhenNotLocal) {
  // With no local names, each of these zone forms parses, and none of them shifts the result:
  // "GMT+5" and "-23" both give kExample unchanged.
  for (const std::string zone : {"UTC", "GMT", "GMT+5", "GMT-23", "GMT+007", "+5", "-23", "+0000", "EST", "XYZ", "AEST",
                                 "CHST", "WITA", "CHADT", "ChST", "MeST"}) {
    EXPECT_EQ(parseIfModifiedSince("Tue, 04 Mar 2025 09:05:07 " + zone, noLocalNames), kExample) << zone;
  }
}

TEST(ParseIfModifiedSince, RejectsOtherForms) {
  // Shortens the rows of the table below.
  constexpr auto no = std::nullopt;
  expectParses({
      {"", no},
      {"Tuesday, 04-Mar-25 09:05:07 GMT", no},  // RFC 850
      {"Tue Mar  4 09:05:07 2025", no},         // asctime
      {"Tue, 04 Mar 2025 09:05:07 -0500", no},  // numeric offset beyond 23
      {"Tue, 04 Mar 2025 09:05:07", no},
      {" Tue, 04 Mar 2025 09:05:07 GMT", no},
      {"Tue, 04 Mar 2025 09:05:07 GMT ", no},
      {"Tue, 04 Mar 2025 09:05:07 GMT junk", no},
      {"Tue 04 Mar 2025 09:05:07 GMT", no},
      {"Tue,  04 Mar 2025 09:05:07 GMT", no},
      {"Tues, 04 Mar 2025 09:05:07 GMT", no},
      {"Tue, 04 Mrz 2025 09:05:07 GMT", no},
      {"Tue, 4 Mar 2025 09:05:07 GMT", no},
      {"Tue, 04 Mar 25 09:05:07 GMT", no},
      {"Tue, 04 Mar 20250 09:05:07 GMT", no},
      {"Tue, 04 Mar 2025 009:05:07 GMT", no},
      {"Tue, 04 Mar 2025 09:5:07 GMT", no},
      {"Tue, 04 Mar 2025 09:05:7 GMT", no},
      {"Tue, 04 Mar 2025 09:05 GMT", no},
      {"Tue, 04 Mar 2025 09:05:07. GMT", no},
      {"Tue, 04 Mar 2025 09:05:07.5.5 GMT", no},
      {"Tue, 04 Mar 2025 09:05:07.5GMT", no},
      // Out of range.
      {"Tue, 00 Mar 2025 09:05:07 GMT", no},
      {"Tue, 31 Apr 2025 09:05:07 GMT", no},
      {"Tue, 29 Feb 2025 09:05:07 GMT", no},
      {"Tue, 29 Feb 1900 09:05:07 GMT", no},
      {"Tue, 04 Mar 2025 24:00:00 GMT", no},
      {"Tue, 04 Mar 2025 09:60:07 GMT", no},
      {"Tue, 04 Mar 2025 23:59:60 GMT", no},  // no leap seconds
      // Zone names.
      {"Tue, 04 Mar 2025 09:05:07 gmt", no},
      {"Tue, 04 Mar 2025 09:05:07 Gmt", no},
      {"Tue, 04 Mar 2025 09:05:07 UT", no},
      {"Tue, 04 Mar 2025 09:05:07 Z", no},
      {"Tue, 04 Mar 2025 09:05:07 UTC+1", no},
      {"Tue, 04 Mar 2025 09:05:07 GMT+24", no},
      {"Tue, 04 Mar 2025 09:05:07 GMT+", no},
      {"Tue, 04 Mar 2025 09:05:07 GMT+5:30", no},
      {"Tue, 04 Mar 2025 09:05:07 +24", no},
      {"Tue, 04 Mar 2025 09:05:07 +", no},
      {"Tue, 04 Mar 2025 09:05:07 ABCD", no},
      {"Tue, 04 Mar 2025 09:05:07 ABCDE", no},
      {"Tue, 04 Mar 2025 09:05:07 ABCDET", no},
      {"Tue, 04 Mar 2025 09:05:07 EsT", no},
      {"Tue, 04 Mar 2025 09:05:07 CHsT", no},
  });
}

TEST(ParseIfModifiedSince, LocalZoneNamesShiftTheClock) {
  std::vector<std::pair<std::string, std::int64_t>> asked;
  const std::map<std::string, std::int32_t, std::less<>> local{
      {"EST", -5 * kHour}, {"GMT+5", 5 * kHour}, {"UTC", 2 * kHour}};
  // Records each question asked, so the test can check which names reach the lookup and with which
  // clock. The offset returned is subtracted from the time: EST at -5 hours gives kExample +
  // 5·3600, GMT+5 at +5 hours gives kExample - 5·3600, and the .9 fraction is dropped.
  const ZoneNameLookup lookup = [&](std::string_view name, std::int64_t clock) -> std::optional<std::int32_t> {
    asked.emplace_back(std::string{name}, clock);
    const auto found = local.find(name);
    if (found == local.end()) return std::nullopt;
    return found->second;
  };
  expectParses(
      {
          {"Tue, 04 Mar 2025 09:05:07 EST", kExample + 5 * kHour},
          {"Tue, 04 Mar 2025 09:05:07.9 GMT+5", kExample - 5 * kHour},
          {"Tue, 04 Mar 2025 09:05:07 CET", kExample},
          {"Tue, 04 Mar 2025 09:05:07 UTC", kExample},  // always UTC: the local zone is not asked
      },
      lookup);
  // The clock passed in is the written time read as UTC, without the fraction. UTC never appears
  // here, and CET is asked but unknown, so it stays UTC.
  const std::vector<std::pair<std::string, std::int64_t>> expectedQuestions{
      {"EST", kExample}, {"GMT+5", kExample}, {"CET", kExample}};
  EXPECT_EQ(asked, expectedQuestions);
}

// The host's zone comes from TZ, read once per process; each check runs in
// a child process of its own so that it can set TZ first.
struct HostZoneCase {
  std::string value;
  std::int64_t expected;
};

void expectUnderTimeZone(const char* tz, const std::vector<HostZoneCase>& cases) {
  // The threadsafe style re-runs the test binary for the child, so TZ set there never reaches the
  // parent process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("TZ", tz, 1);
        int failures = 0;
        for (const auto& [value, expected] : cases) {
          // Uses the default lookup, which reads the host zone from TZ.
          const auto parsed = parseIfModifiedSince(value);
          if (parsed != expected) {
            ++failures;
            std::cerr << value << ": got " << (parsed ? std::to_string(*parsed) : "nothing") << ", expected "
                      << expected << '\n';
          }
        }
        std::exit(failures);
      },
      ::testing::ExitedWithCode(0), "");
}

constexpr std::int64_t kJanuary = 1736942400;  // Wed, 15 Jan 2025 12:00:00 as UTC
constexpr std::int64_t kJuly = 1752580800;     // Tue, 15 Jul 2025 12:00:00 as UTC

TEST(HostZoneNames, NamesOfThePosixZoneApply) {
  // In this POSIX zone, EST is 5 hours behind and EDT 4 hours behind. Either name applies in
  // either season with its own offset, GMT stays UTC, and CET, which this zone does not name,
  // reads as UTC.
  expectUnderTimeZone("EST5EDT,M3.2.0,M11.1.0", {
                                                    {"Wed, 15 Jan 2025 12:00:00 EST", kJanuary + 5 * kHour},
                                                    {"Tue, 15 Jul 2025 12:00:00 EDT", kJuly + 4 * kHour},
                                                    {"Tue, 15 Jul 2025 12:00:00 EST", kJuly + 5 * kHour},
                                                    // Not in force in January, but still a name of the zone.
                                                    {"Wed, 15 Jan 2025 12:00:00 EDT", kJanuary + 4 * kHour},
                                                    {"Wed, 15 Jan 2025 12:00:00 GMT", kJanuary},
                                                    {"Wed, 15 Jan 2025 12:00:00 CET", kJanuary},
                                                });
}

TEST(HostZoneNames, NameWithTwoOffsetsTakesTheOneInForce) {
  // Both offsets share one name, so the offset in force at the written time decides: 5 hours in
  // January, 4 hours in July.
  expectUnderTimeZone("XST5XST4,M3.2.0,M11.1.0", {
                                                     {"Wed, 15 Jan 2025 12:00:00 XST", kJanuary + 5 * kHour},
                                                     {"Tue, 15 Jul 2025 12:00:00 XST", kJuly + 4 * kHour},
                                                 });
}

TEST(HostZoneNames, UtcHostCountsGmtAsUtc) {
  // Under UTC0, GMT and UTC both give kExample with no shift.
  expectUnderTimeZone("UTC0",
                      {{"Tue, 04 Mar 2025 09:05:07 GMT", kExample}, {"Tue, 04 Mar 2025 09:05:07 UTC", kExample}});
}

}  // namespace
}  // namespace staticfiles
