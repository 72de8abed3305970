#pragma once
// The names of the host's local time zone (TZ, else /etc/localtime, as the
// C library reads them), for dates written with a zone name.

#include <cstdint>
#include <optional>
#include <string_view>

namespace staticfiles {

// The offset east of UTC, in seconds, that the local zone gives `name` at a
// clock reading (date and time as written, counted as if UTC): the offset
// in force then when the zone uses the name with several; when the name is
// not in force at that reading, the offset it had when the zone first used
// it. Nothing when the local zone does not use the name.
std::optional<std::int32_t> localZoneOffset(std::string_view name, std::int64_t clock);

}  // namespace staticfiles
