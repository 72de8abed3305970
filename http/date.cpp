/*
 * Keeps per-thread Date text and reformats it only when time() reports a new second; callers get a
 * view into that thread's 29-byte buffer.
 */
#include "http/date.h"

#include <cstring>
#include <ctime>

#include "base/imf_date.h"

namespace http {

std::string_view currentDate() {
  thread_local std::time_t second = -1;
  thread_local char text[29];
  const std::time_t now = std::time(nullptr);
  if (now != second) {
    const std::string formatted = base::formatImfDate(now);
    std::memcpy(text, formatted.data(), sizeof text);
    second = now;
  }
  return {text, sizeof text};
}

}  // namespace http
