#include "base/imf_date.h"

#include <fmt/chrono.h>

#include <algorithm>
#include <ctime>

namespace base {
namespace {

constexpr std::int64_t kFirstWritable = -62167219200;  // 0000-01-01T00:00:00Z
constexpr std::int64_t kLastWritable = 253402300799;   // 9999-12-31T23:59:59Z

}  // namespace

std::string formatImfDate(std::int64_t secondsSinceEpoch) {
  const std::time_t t = static_cast<std::time_t>(std::clamp(secondsSinceEpoch, kFirstWritable, kLastWritable));
  std::tm tm{};
  gmtime_r(&t, &tm);
  // {fmt} writes names from the C locale unless asked for the process's.
  return fmt::format("{:%a, %d %b %Y %H:%M:%S} GMT", tm);
}

}  // namespace base
