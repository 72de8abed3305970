// The debug information behind the stack texts: loaded once however many
// failures want it at the same moment, and loaded again after a failed load.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "serverlog/debug_info.h"
#include "serverlog/stack_trace.h"

namespace {

// Throws and catches here, so the stack is taken inside a catch block, and its first position is
// in this file.
std::string stackOfAFailure(serverlog::DebugInfo& info) {
  try {
    throw std::runtime_error("failure");
  } catch (const std::exception&) {
    return serverlog::formatStack(serverlog::stackOfCurrentException(), info);
  }
}

TEST(DebugInfo, ConcurrentFirstFailuresLoadItOnce) {
  serverlog::DebugInfo info;
  constexpr int kFailures = 200;
  // The latch lets all 200 threads go at once, so their first lookups overlap while the debug
  // information is not loaded yet.
  std::latch together(kFailures);
  std::vector<std::string> texts(kFailures);
  std::vector<std::thread> threads;
  for (int i = 0; i < kFailures; ++i) {
    threads.emplace_back([&, i] {
      together.arrive_and_wait();
      texts[i] = stackOfAFailure(info);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(info.loads(), 1);
  for (const std::string& text : texts) {
    EXPECT_TRUE(text.starts_with(__FILE__ ":")) << text.substr(0, 200);
  }
}

TEST(DebugInfo, AFailedLoadIsTriedAgainAtTheNextLookup) {
  std::string dir = (std::filesystem::temp_directory_path() / "debug-info-XXXXXX").string();
  // mkdtemp replaces the X's in place, hence the writable dir.data().
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string executable = dir + "/program";
  std::ofstream(executable) << "not a program";
  serverlog::DebugInfo info(executable);
  // One byte back from a captured return address, so the address looked up lies in the call
  // itself, in this file.
  const uintptr_t here = serverlog::captureStack().at(0) - 1;

  // A file that is not a program yields no positions, and each lookup counts a new load attempt.
  EXPECT_TRUE(info.lookup(here).empty());
  EXPECT_EQ(info.loads(), 1);
  EXPECT_TRUE(info.lookup(here).empty());
  EXPECT_EQ(info.loads(), 2);

  std::filesystem::remove(executable);
  // Once a real executable stands at the same path, the next lookup loads it and finds this file.
  std::filesystem::create_symlink(std::filesystem::read_symlink("/proc/self/exe"), executable);
  const std::vector<serverlog::DebugInfo::Position> found = info.lookup(here);
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found.back().file, __FILE__);
  EXPECT_EQ(info.loads(), 3);
  info.lookup(here);
  EXPECT_EQ(info.loads(), 3);  // kept once loaded
  std::filesystem::remove_all(dir);
}

}  // namespace
