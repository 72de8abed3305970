// The Date header's value: the current time in IMF-fixdate form (29 bytes).
#pragma once

#include <string_view>

namespace http {

// Each thread keeps the text of the current second and writes it anew when
// the second changes, so an answer pays for a clock read only. The view
// stays valid until the thread's next call.
std::string_view currentDate();

}  // namespace http
