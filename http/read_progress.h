// What an incremental reader says after each arrival of bytes.
#pragma once

#include <cstddef>

#include "base/status.h"

namespace http {

struct ReadProgress {
  enum class State { kComplete, kIncomplete, kFailed };

  State state = State::kIncomplete;
  std::size_t consumed = 0;  // bytes finished with; for a head, its length once complete
  base::Status failure;      // why, when failed: malformed, or over a limit

  static ReadProgress Incomplete(std::size_t consumed = 0) { return {State::kIncomplete, consumed, {}}; }
  static ReadProgress Complete(std::size_t consumed) { return {State::kComplete, consumed, {}}; }
  static ReadProgress Failed(base::Status why) { return {State::kFailed, 0, std::move(why)}; }
};

}  // namespace http
