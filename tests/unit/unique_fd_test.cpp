// The descriptor owner: each descriptor is closed exactly once, by its last
// owner, and opens are close-on-exec.
#include "base/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace {

// fcntl with F_GETFD fails on a descriptor number that nothing has open, so -1 here means closed.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, TheLastOwnerClosesOnce) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  {
    base::UniqueFd first(ends[0]);
    base::UniqueFd second(ends[1]);
    base::UniqueFd moved(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(moved.get(), ends[0]);
    // Assigning over an owner closes what it held, so ends[0] is closed here and moved now owns
    // ends[1].
    moved = std::move(second);  // lets go of ends[0]
    EXPECT_FALSE(isOpen(ends[0]));
    EXPECT_TRUE(isOpen(ends[1]));
    EXPECT_FALSE(second);
  }
  // Leaving the scope closes ends[1] once, through moved; the moved-from owners close nothing.
  EXPECT_FALSE(isOpen(ends[1]));
}

TEST(UniqueFd, ReleaseHandsTheDescriptorOn) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  base::UniqueFd keeper(ends[1]);
  int raw;
  {
    base::UniqueFd owner(ends[0]);
    // release gives the descriptor up without closing it, so it outlives owner.
    raw = owner.release();
  }
  EXPECT_TRUE(isOpen(raw));
  // Adopting the raw descriptor closes it when the test ends.
  const base::UniqueFd adopted(raw);
}

TEST(OpenFile, OpensCloseOnExecOrTellsWhy) {
  const base::UniqueFd opened = base::openFile("/dev/null", O_RDONLY);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(::fcntl(opened.get(), F_GETFD) & FD_CLOEXEC);

  struct Case {
    std::string path;
    int error;
  };
  // The second path holds an embedded NUL in its 11 bytes, and openFile must refuse it with EINVAL
  // rather than open "/dev/null".
  for (const Case& c : {Case{"/nonexistent/file", ENOENT}, Case{std::string("/dev/null\0x", 11), EINVAL}}) {
    errno = 0;
    EXPECT_FALSE(base::openFile(c.path, O_RDONLY)) << c.path;
    EXPECT_EQ(errno, c.error) << c.path;
  }
}

}  // namespace
