// The date form of HTTP (IMF-fixdate): "Sun, 06 Nov 1994 08:49:37 GMT".
#pragma once

#include <cstdint>
#include <string>

namespace base {

// Always 29 bytes, with English names whatever the process's locale. A time
// before the year 0000 or after 9999 is written as the first or last second
// of that range, as the form has room for four digits of year only.
std::string formatImfDate(std::int64_t secondsSinceEpoch);

}  // namespace base
