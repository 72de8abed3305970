#include "serverlog/recovery.h"

#include "serverlog/log.h"
#include "serverlog/stack_trace.h"

namespace serverlog {

std::string describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure (not an exception)";
  }
}

Verbatim stackText() {
  std::vector<uintptr_t> levels = stackOfCurrentException();
  if (levels.empty()) levels = captureStack(1);
  return Verbatim{formatStack(levels)};
}

bool runRecovering(const std::function<void()>& work) {
  try {
    work();
    return true;
  } catch (...) {
    // The description is the failure's own text, which no handler here builds
    // from a request; lines in it stay lines of the entry.
    Verbatim description{describe(std::current_exception())};
    SYSLOG_F(Error, "[Recovery] err={}\nstack={}", description, stackText());
    return false;
  }
}

}  // namespace serverlog
