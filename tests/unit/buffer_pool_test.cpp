// Large read buffers: kept for the next read, and handed back to the system
// once they have gone unused for a while.
#include "base/buffer_pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>

#include "base/file.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(BufferPool, KeepsFreedBuffersForTheNextReadAndReleasesIdleOnes) {
  releaseIdleBuffers(0s);
  ASSERT_EQ(keptBufferBytes(), 0u);

  std::size_t capacity = (3 << 20) + 1;
  char* first = takeLargeBuffer(capacity);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(capacity, std::size_t{4} << 20) << "rounded up to whole mebibytes";
  first[capacity - 1] = 'x';  // all of it is there to write
  giveLargeBuffer(first, capacity);
  EXPECT_EQ(keptBufferBytes(), capacity);

  // A read that fits takes the kept buffer; one far smaller does not.
  std::size_t small = kPooledFrom;
  char* other = takeLargeBuffer(small);
  EXPECT_NE(other, first);
  giveLargeBuffer(other, small);
  std::size_t again = 3 << 20;
  EXPECT_EQ(takeLargeBuffer(again), first);
  giveLargeBuffer(first, again);

  releaseIdleBuffers(1h);
  EXPECT_EQ(keptBufferBytes(), again + small) << "recently used buffers stay";
  releaseIdleBuffers(0s);
  EXPECT_EQ(keptBufferBytes(), 0u);
}

// From one huge page (2 MiB) on, a buffer is whole huge pages on a huge-page
// boundary, cut out of a larger mapping: every byte of it must be there.
TEST(BufferPool, BuffersOfHugePagesAreAlignedAndWhole) {
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  const struct {
    std::size_t asked, given;
  } cases[] = {
      {kHugePage, kHugePage},
      {kHugePage + 1, 2 * kHugePage},
      {(5 << 20) + 1, 3 * kHugePage},
      {10 << 20, 5 * kHugePage},
  };
  releaseIdleBuffers(0s);
  for (const auto& c : cases) {
    std::size_t capacity = c.asked;
    char* buffer = takeLargeBuffer(capacity);
    ASSERT_NE(buffer, nullptr) << c.asked;
    EXPECT_EQ(capacity, c.given) << c.asked;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer) % kHugePage, 0u) << c.asked;
    std::memset(buffer, 'x', capacity);  // a cut in the wrong place shows here as a crash
    giveLargeBuffer(buffer, capacity);
    releaseIdleBuffers(0s);
  }
}

TEST(BufferPool, ContentBuffersComeFromThePoolFromTheirSizeOn) {
  releaseIdleBuffers(0s);
  {
    Buffer smallBuffer = allocateBuffer(kPooledFrom - 1);
    Buffer large = allocateBuffer(kPooledFrom);
    ASSERT_TRUE(smallBuffer && large);
  }
  EXPECT_EQ(keptBufferBytes(), std::size_t{1} << 20) << "only the large one went back to the pool";
  releaseIdleBuffers(0s);
}

}  // namespace
}  // namespace base
