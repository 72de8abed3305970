// Large read buffers: kept for the next read, and handed back to the system
// once they have gone unused for a while.
#include "base/buffer_pool.h"

#include <gtest/gtest.h>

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
