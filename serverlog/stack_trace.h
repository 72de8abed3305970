// Stack text for failure entries: one block per call level, innermost first,
//
//   /full/path/of/source.cpp:123 (0x55d0c1a2b3c4)
//   \tshort::function::name: the source line, trimmed
//
// the second line only when the source file can be read at run time. The
// levels of a thrown exception are taken where it was thrown, so the text
// names the throwing function, not the one that caught it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "serverlog/debug_info.h"

namespace serverlog {

// The code addresses of the calling thread's stack, innermost first, without
// the levels of this function and the `skip` levels above it.
std::vector<uintptr_t> captureStack(int skip = 0);

// The addresses captured when the exception now being handled on this thread
// was thrown; empty when none was captured.
std::vector<uintptr_t> stackOfCurrentException();

// The stack text for the given addresses.
std::string formatStack(const std::vector<uintptr_t>& addresses, DebugInfo& debugInfo = programDebugInfo());

// The shortened form of a function's name in the stack text.
std::string shortFunctionName(std::string name);

}  // namespace serverlog
