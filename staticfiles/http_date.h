#pragma once
// The reading of an If-Modified-Since value (base/imf_date.h writes the
// Last-Modified one). Times are whole seconds since 1970-01-01T00:00:00Z.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace staticfiles {

// The offset east of UTC, in seconds, that a zone name stands for at a
// clock reading (the date and time as written, counted as if UTC), or
// nothing when the name is not one of the zone's.
using ZoneNameLookup = std::function<std::optional<std::int32_t>(std::string_view name, std::int64_t clock)>;

// An If-Modified-Since value in RFC 1123 form with a zone name and nothing
// after it: "Tue, 04 Mar 2025 09:05:07 GMT". Day and month names in any
// case; the day name need not fit the date; the hour may have one digit; a
// fraction of a second after "." or "," is accepted and dropped. Zone names:
// "UTC"; "GMT", alone or with a signed hour offset up to 23; such a signed
// offset alone; three capital letters; four ending in "T", or "WITA"; five
// ending in "T"; "ChST" and "MeST". The clock counts as UTC unless
// `localZone` knows the name. Other forms (RFC 850, asctime) give nothing.
std::optional<std::int64_t> parseIfModifiedSince(std::string_view value, const ZoneNameLookup& localZone);

// The same, with the names of the host's local time zone (local_zone.h).
std::optional<std::int64_t> parseIfModifiedSince(std::string_view value);

}  // namespace staticfiles
