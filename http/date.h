// The Date header's value: the current time in IMF-fixdate form (29 bytes),
// computed at first use and then recomputed once a second by a background
// thread. Readers take the current text without a lock.
#pragma once

#include <ctime>
#include <string_view>

namespace http {

// Copies the current Date text into `out` (29 bytes) and returns a view of it.
std::string_view currentDate(char (&out)[29]);

// Formats `t` as "Sun, 06 Nov 1994 08:49:37 GMT".
void formatImfDate(std::time_t t, char (&out)[29]);

}  // namespace http
