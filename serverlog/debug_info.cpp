#include "serverlog/debug_info.h"

#include <backtrace.h>

namespace serverlog {
namespace {

void ignoreError(void*, const char*, int) {}

void ignoreSymbol(void*, uintptr_t, const char*, uintptr_t, uintptr_t) {}

int onPosition(void* data, uintptr_t, const char* file, int line, const char* function) {
  auto* positions = static_cast<std::vector<DebugInfo::Position>*>(data);
  positions->push_back({file ? file : "", line, function ? function : ""});
  return 0;
}

}  // namespace

DebugInfo::DebugInfo(std::string executable) : executable_(std::move(executable)) {}

std::vector<DebugInfo::Position> DebugInfo::lookup(uintptr_t pc) {
  std::vector<Position> positions;
  std::lock_guard<std::mutex> held(lock_);
  if (!state_) {
    ++loads_;
    // A state whose load failed stays failed, so each try has a state of its
    // own; the library offers no way to free one, and a failed one is small.
    // Access is serialised here, so the state need not be thread-safe.
    backtrace_state* fresh = backtrace_create_state(executable_.empty() ? nullptr : executable_.c_str(), /*threaded=*/0,
                                                    ignoreError, nullptr);
    // A symbol lookup loads everything and tells whether the load succeeded.
    if (fresh && backtrace_syminfo(fresh, pc, ignoreSymbol, ignoreError, nullptr) == 1) state_ = fresh;
  }
  if (state_) backtrace_pcinfo(state_, pc, onPosition, ignoreError, &positions);
  return positions;
}

int DebugInfo::loads() const {
  std::lock_guard<std::mutex> held(lock_);
  return loads_;
}

DebugInfo& programDebugInfo() {
  static DebugInfo info;
  return info;
}

}  // namespace serverlog
