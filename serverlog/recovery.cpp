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

std::string stackText() {
  std::vector<uintptr_t> levels = stackOfCurrentException();
  if (levels.empty()) levels = captureStack(1);
  return formatStack(levels);
}

bool runRecovering(const std::function<void()>& work) {
  try {
    work();
    return true;
  } catch (...) {
    std::string description = describe(std::current_exception());
    SYSLOG_F(Error, "[Recovery] err={}\nstack={}", description, stackText());
    return false;
  }
}

}  // namespace serverlog
