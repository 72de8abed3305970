// Whole-file reads that fail: the error text, and no descriptor left open
// on any path, a file too large for memory included.
#include "base/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace base {
namespace {

size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class FileRead : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/file-read-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
};

TEST_F(FileRead, FailuresTellWhyAndLeaveNothingOpen) {
  // Sparse: it takes no room on disk, but would need a terabyte in memory.
  const std::string huge = path("huge.pdf");
  std::ofstream{huge};
  std::error_code failed;
  std::filesystem::resize_file(huge, uintmax_t{1} << 40, failed);
  if (failed) GTEST_SKIP() << "no sparse terabyte file in /tmp: " << failed.message();
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);

  struct Case {
    std::string name;
    std::string error;
  };
  const std::vector<Case> cases = {
      {huge, "read " + huge + ": cannot allocate memory"},
      {dir_, "read " + dir_ + ": is a directory"},
      {path("pipe"), "open " + path("pipe") + ": no such device or address"},
      {path("missing"), "open " + path("missing") + ": no such file or directory"},
  };
  const size_t before = openDescriptors();
  for (const Case& c : cases) {
    Bytes content;
    const Status read = readFile(c.name, content);
    EXPECT_FALSE(read.ok()) << c.name;
    EXPECT_EQ(read.message(), c.error);
    EXPECT_EQ(openDescriptors(), before) << c.name;
  }
}

}  // namespace
}  // namespace base
