// The executable's debug information, which turns code addresses into source
// positions and function names for the stack texts.
//
// Loading it reads the whole executable's debug sections, which takes time
// and memory, so it happens at the first lookup, once: by one thread while
// the others wait for it. A load that fails (the failure being reported may
// itself be a lack of memory) is tried afresh at the next lookup, never given
// up for good. Lookups are serialised, so that no two threads read the same
// part of the information at once, each into a copy of its own.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct backtrace_state;

namespace serverlog {

class DebugInfo {
 public:
  // One call level at a code address; more than one stand at an address
  // where calls were inlined, innermost first.
  struct Position {
    std::string file;  // empty when unknown
    int line = 0;
    std::string function;  // mangled; empty when unknown
  };

  // Reads the file at `executable`, or the running program's own file when
  // it is empty.
  explicit DebugInfo(std::string executable = {});
  DebugInfo(const DebugInfo&) = delete;
  DebugInfo& operator=(const DebugInfo&) = delete;

  // The positions at `pc`; empty when the information could not be loaded.
  std::vector<Position> lookup(uintptr_t pc);

  // How many loads were begun: each of them read the executable.
  int loads() const;

 private:
  const std::string executable_;
  mutable std::mutex lock_;
  backtrace_state* state_ = nullptr;  // once loaded
  int loads_ = 0;
};

// The running program's, for the stack texts.
DebugInfo& programDebugInfo();

}  // namespace serverlog
