#include "serverlog/stack_trace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <fmt/format.h>
#include <unwind.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <typeinfo>

namespace serverlog {
namespace {

constexpr size_t kMaxLevels = 64;

struct Collector {
  uintptr_t* out;
  size_t capacity;
  size_t levels;
  int skip;
};

_Unwind_Reason_Code collect(struct _Unwind_Context* context, void* arg) {
  auto* c = static_cast<Collector*>(arg);
  uintptr_t pc = _Unwind_GetIP(context);
  if (pc == 0) return _URC_END_OF_STACK;
  if (c->skip > 0) {
    --c->skip;
    return _URC_NO_REASON;
  }
  c->out[c->levels++] = pc;
  return c->levels >= c->capacity ? _URC_END_OF_STACK : _URC_NO_REASON;
}

// Fills `out` with the addresses of the levels above this function and the
// `skip` levels after it. Allocates nothing, so it is safe inside a throw of
// std::bad_alloc.
__attribute__((noinline)) size_t unwindInto(uintptr_t* out, size_t capacity, int skip) {
  Collector c{out, capacity, 0, skip + 1};
  _Unwind_Backtrace(collect, &c);
  return c.levels;
}

// The stack of the last exception thrown on this thread.
thread_local uintptr_t thrownAt[kMaxLevels];
thread_local size_t thrownLevels = 0;
thread_local void* thrownObject = nullptr;

std::string demangle(const std::string& name) {
  int status = 0;
  char* text = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (status != 0 || !text) return name;
  std::string out(text);
  std::free(text);
  return out;
}

// Drops template arguments and the parameter list, which can run to
// kilobytes for the event loop's levels and say little.
std::string withoutArguments(const std::string& name) {
  std::string out;
  int angle = 0, paren = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (name.compare(i, 10, "operator()") == 0 && angle == 0 && paren == 0) {
      out += "operator()";
      i += 9;
      continue;
    }
    if (c == '<' && paren == 0 && !(i > 0 && name.compare(0, i, "operator") == 0)) {
      ++angle;
      continue;
    }
    if (c == '>' && angle > 0 && paren == 0) {
      --angle;
      continue;
    }
    if (c == '(' && angle == 0) {
      // "(anonymous namespace)" is part of the name; a parameter list is not.
      if (name.compare(i, 21, "(anonymous namespace)") == 0 && paren == 0) {
        out += "(anonymous namespace)";
        i += 20;
        continue;
      }
      ++paren;
      continue;
    }
    if (c == ')' && paren > 0 && angle == 0) {
      --paren;
      continue;
    }
    if (angle == 0 && paren == 0) out += c;
  }
  return out;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

}  // namespace

__attribute__((noinline)) std::vector<uintptr_t> captureStack(int skip) {
  std::vector<uintptr_t> out(kMaxLevels);
  out.resize(unwindInto(out.data(), out.size(), skip + 1));
  return out;
}

std::vector<uintptr_t> stackOfCurrentException() {
  // Only trust the capture when it belongs to the exception being handled.
  // The C++ runtime's exception handle holds just the thrown object's address.
  std::exception_ptr current = std::current_exception();
  static_assert(sizeof current == sizeof(void*));
  void* object = nullptr;
  std::memcpy(&object, static_cast<void*>(&current), sizeof object);
  std::vector<uintptr_t> out;
  if (object && object == thrownObject) out.assign(thrownAt, thrownAt + thrownLevels);
  return out;
}

std::string shortFunctionName(std::string name) {
  if (size_t slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  if (size_t dot = name.find('.'); dot != std::string::npos) name.erase(0, dot + 1);
  // Each middle dot becomes a plain one; built anew rather than replaced in
  // place, which g++ 12 at -O3 misreads as an overlapping copy.
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    if (name.compare(i, 2, "\xC2\xB7") == 0) {
      out += '.';
      ++i;
    } else {
      out += name[i];
    }
  }
  return out;
}

std::string formatStack(const std::vector<uintptr_t>& addresses, DebugInfo& debugInfo) {
  std::string text;
  std::string lastFile;
  std::vector<std::string> lastLines;
  bool lastReadable = false;
  for (uintptr_t pc : addresses) {
    // The return address points after the call; look up the call itself.
    std::vector<DebugInfo::Position> levels = debugInfo.lookup(pc - 1);
    if (levels.empty()) levels.emplace_back();
    for (const DebugInfo::Position& l : levels) {
      text += fmt::format("{}:{} (0x{:x})\n", l.file.empty() ? "???" : l.file, l.line, pc);
      if (l.file.empty()) continue;
      if (l.file != lastFile) {
        lastFile = l.file;
        lastLines.clear();
        std::ifstream in(l.file);
        lastReadable = static_cast<bool>(in);
        for (std::string line; std::getline(in, line);) lastLines.push_back(std::move(line));
      }
      if (!lastReadable) continue;
      std::string function = l.function.empty() ? "???" : shortFunctionName(withoutArguments(demangle(l.function)));
      std::string source =
          l.line >= 1 && static_cast<size_t>(l.line) <= lastLines.size() ? trim(lastLines[l.line - 1]) : "???";
      text += fmt::format("\t{}: {}\n", function, source);
    }
  }
  return text;
}

}  // namespace serverlog

// Every throw records where it happened, so that a failure caught far away
// can still be reported with the throwing function's stack.
namespace __cxxabiv1 {
extern "C" __attribute__((noinline)) void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  using Throw = void (*)(void*, std::type_info*, void (*)(void*));
  static Throw realThrow = reinterpret_cast<Throw>(dlsym(RTLD_NEXT, "__cxa_throw"));
  serverlog::thrownLevels = serverlog::unwindInto(serverlog::thrownAt, serverlog::kMaxLevels, 1);
  serverlog::thrownObject = object;
  realThrow(object, type, destroy);
  __builtin_unreachable();
}
}  // namespace __cxxabiv1
