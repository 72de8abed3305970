// Server settings for in-process tests: any free port, few threads, and
// time limits short enough to run out within a test.
#pragma once

#include <chrono>

#include "http/server.h"

namespace testing_support {

inline http::Settings shortLimits() {
  using namespace std::chrono_literals;
  http::Settings settings;
  settings.port = 0;
  settings.readWait = 300ms;
  settings.idleWait = 300ms;
  settings.stopLimit = 1s;
  settings.ioThreads = 2;
  settings.fileThreads = 2;
  return settings;
}

}  // namespace testing_support
