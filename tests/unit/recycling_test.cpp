// The memory budget: what it grants and refuses, what the buffers count in
// it, and how its limit follows the host's room.
#include "base/recycling.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "base/buffer_pool.h"
#include "base/counted_bytes.h"

namespace base {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

class Budget : public ::testing::Test {
 protected:
  void SetUp() override {
    releaseIdleBuffers(std::chrono::seconds(0));
    base_ = budgetHeld();
  }
  void TearDown() override {
    releaseIdleBuffers(std::chrono::seconds(0));
    setBudgetLimit(~std::uint64_t{0});
  }
  // Limits the budget to `bytes` more than it holds now.
  void allow(std::uint64_t bytes) { setBudgetLimit(base_ + bytes); }
  std::uint64_t held() const { return budgetHeld() - base_; }

  std::uint64_t base_ = 0;
};

TEST_F(Budget, GrantsWhatFitsAndCountsNothingForARefusal) {
  allow(10 * kMiB);
  EXPECT_TRUE(takeFromBudget(6 * kMiB));
  EXPECT_FALSE(takeFromBudget(5 * kMiB));
  EXPECT_EQ(held(), 6 * kMiB);
  EXPECT_TRUE(takeFromBudget(4 * kMiB)) << "exactly up to the limit";
  forceFromBudget(kMiB);
  EXPECT_EQ(held(), 11 * kMiB) << "a forced count goes beyond the limit";
  giveToBudget(11 * kMiB);
  EXPECT_EQ(held(), 0u);
}

TEST_F(Budget, BuffersOfEverySizeAreCountedUntilFreed) {
  allow(3 * kMiB);
  {
    Buffer small = allocateBuffer(1000);
    ASSERT_TRUE(small);
    EXPECT_EQ(held(), 1000u);
    Buffer large = allocateBuffer(2 * kMiB);
    ASSERT_TRUE(large);
    EXPECT_EQ(held(), 2 * kMiB + 1000);
    EXPECT_FALSE(allocateBuffer(kMiB)) << "a large buffer beyond the budget";
    allow(held() + 100);
    EXPECT_FALSE(allocateBuffer(1000)) << "a small one beyond the budget";
    Buffer forced = allocateBuffer(kInputChunk, Refusal::kNever);
    EXPECT_TRUE(forced);
  }
  // The large buffer is kept by the pool, and still counted; the rest is back.
  EXPECT_EQ(held(), 2 * kMiB);
  releaseIdleBuffers(std::chrono::seconds(0));
  EXPECT_EQ(held(), 0u);
}

TEST_F(Budget, ANewBufferThatWouldNotFitReleasesTheKeptOnesFirst) {
  allow(5 * kMiB);
  { Buffer kept = allocateBuffer(2 * kMiB); }
  ASSERT_EQ(keptBufferBytes(), 2 * kMiB);
  // Too large to reuse the kept one, and too large to fit beside it.
  Buffer other = allocateBuffer(4 * kMiB);
  ASSERT_TRUE(other);
  EXPECT_EQ(keptBufferBytes(), 0u);
  EXPECT_EQ(held(), 4 * kMiB);
}

TEST_F(Budget, DocumentReadsBeyondTheBudgetFailAsOutOfMemory) {
  allow(kMiB);
  Bytes content;
  const Status read = readFile("/proc/self/exe", content);
  ASSERT_FALSE(read.ok());
  EXPECT_NE(read.message().find(": cannot allocate memory"), std::string::npos) << read.message();
}

// A request's head or body: its room grows with what arrives, never past
// what the request announced, and is counted; beyond a connection's standard
// input buffer, room the budget cannot give is refused with nothing lost.
TEST_F(Budget, RequestBytesGrowWithinWhatIsAnnouncedAndTheBudget) {
  constexpr std::size_t kKiB = 1024;
  allow(kInputChunk + 400 * kKiB);
  CountedBytes body;
  body.expect(150 * kKiB);
  ASSERT_TRUE(body.append("x"));
  EXPECT_LT(held(), 4 * kKiB) << "a small first room for a small first part";
  const std::string part(50 * kKiB, 'b');
  ASSERT_TRUE(body.append(part));
  ASSERT_TRUE(body.append(part));
  ASSERT_TRUE(body.append(std::string(49 * kKiB, 'c')));
  EXPECT_EQ(held(), 150 * kKiB) << "never past what was announced";

  allow(held());  // spent
  EXPECT_FALSE(body.append(std::string(2 * kKiB, 'm')));
  EXPECT_EQ(body.size(), 149 * kKiB + 1) << "a refusal loses nothing";
  CountedBytes head;
  EXPECT_FALSE(head.assign(std::string(kInputChunk + 1, 'h')));
  EXPECT_TRUE(head.assign(std::string(kInputChunk, 'h'))) << "as much as any connection may hold";

  body.clear();
  head.clear();
  EXPECT_EQ(held(), kInputChunk) << "a large room goes back at once, a small one is kept for the next request";
}

TEST_F(Budget, TheLimitIsAShareOfTheRoomAndOfWhatIsHeld) {
  using Files = std::map<std::string, std::string>;
  auto readerOf = [](const Files& files) {
    return [files](const std::string& path, std::string& text) -> Status {
      auto it = files.find(path);
      if (it == files.end()) return Status::PathError("open", path, ENOENT);
      text = it->second;
      return {};
    };
  };
  const Files host = {{"/proc/meminfo", "MemAvailable:    1048576 kB\n"},  // 1 GiB
                      {"/proc/self/cgroup", "0::/app\n"},
                      {"/sys/fs/cgroup/app/memory.max", std::to_string(600 * kMiB) + "\n"},
                      {"/sys/fs/cgroup/app/memory.current", std::to_string(200 * kMiB) + "\n"},
                      {"/sys/fs/cgroup/app/memory.stat", "anon 1\n"}};
  ASSERT_TRUE(takeFromBudget(100 * kMiB));
  refreshBudget(readerOf(host));
  EXPECT_EQ(budgetLimit(), (400 * kMiB + budgetHeld()) / kBudgetShareDivisor);
  giveToBudget(100 * kMiB);
  refreshBudget(readerOf({}));
  EXPECT_EQ(budgetLimit(), ~std::uint64_t{0}) << "no limit when the host tells nothing";
}

}  // namespace
}  // namespace base
