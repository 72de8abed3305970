#include "staticfiles/local_zone.h"

#include <time.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace staticfiles {
namespace {

struct LocalTime {
  std::string_view name;
  std::int32_t offset;
};

std::optional<LocalTime> localTimeAt(std::int64_t seconds) {
  const auto t = static_cast<time_t>(seconds);
  struct tm parts {};
  if (localtime_r(&t, &parts) == nullptr || parts.tm_zone == nullptr) return std::nullopt;
  return LocalTime{parts.tm_zone, static_cast<std::int32_t>(parts.tm_gmtoff)};
}

using OffsetsByName = std::map<std::string, std::vector<std::int32_t>, std::less<>>;

// Every name the local zone uses, with its offsets in the order of first use.
// The C library answers only "what is in force at this instant", so the
// zone is walked a day at a time from 1800 (before any zone's first
// transition) to 2100 (past which the rules only repeat). Done once: about
// 110,000 cheap calls.
OffsetsByName scanLocalZone() {
  constexpr std::int64_t kFrom = -5364662400;  // 1800-01-01T00:00:00Z
  constexpr std::int64_t kTo = 4102444800;     // 2100-01-01T00:00:00Z
  constexpr std::int64_t kStep = 86400;
  tzset();
  OffsetsByName names;
  std::string lastName;
  std::int32_t lastOffset = 0;
  for (std::int64_t t = kFrom; t < kTo; t += kStep) {
    const auto local = localTimeAt(t);
    if (!local || (local->name == lastName && local->offset == lastOffset)) continue;
    lastName = local->name, lastOffset = local->offset;
    auto& offsets = names[lastName];
    if (std::find(offsets.begin(), offsets.end(), lastOffset) == offsets.end()) offsets.push_back(lastOffset);
  }
  return names;
}

}  // namespace

std::optional<std::int32_t> localZoneOffset(std::string_view name, std::int64_t clock) {
  static const OffsetsByName names = scanLocalZone();
  const auto found = names.find(name);
  if (found == names.end()) return std::nullopt;
  const std::vector<std::int32_t>& offsets = found->second;
  for (const std::int32_t offset : offsets) {
    const auto local = localTimeAt(clock - offset);
    if (local && local->name == name && local->offset == offset) return offset;
  }
  return offsets.front();
}

}  // namespace staticfiles
