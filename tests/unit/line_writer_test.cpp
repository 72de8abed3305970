// The line writer against outputs whose readers stall, read without waiting,
// or are gone: the writing thread never waits, and what gets out is whole
// lines in their order.
#include "serverlog/line_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"

namespace {

using namespace std::chrono_literals;
using serverlog::LineWriter;

constexpr auto kPatience = 20s;  // a deadline for waits that succeed at once on a healthy machine

struct Channel {
  base::UniqueFd reader;
  base::UniqueFd writer;
};

Channel makePipe(bool nonBlocking) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  if (nonBlocking) ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  return {base::UniqueFd(fds[0]), base::UniqueFd(fds[1])};
}

Channel makeSocketPair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {base::UniqueFd(fds[0]), base::UniqueFd(fds[1])};
}

// True once the output takes nothing more, within the patience.
bool becomesFull(int writeEnd) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    pollfd p{writeEnd, POLLOUT, 0};
    if (::poll(&p, 1, 0) == 0) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
}

std::string readUpTo(int fd, size_t size) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (got.size() < size && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 100};
    if (::poll(&p, 1, 100) <= 0) continue;
    char chunk[1000];  // a slow reader: a little at a time
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    got.append(chunk, static_cast<size_t>(n));
  }
  return got;
}

std::string numberedLine(int i, size_t size) {
  std::string line = std::to_string(i) + ":";
  line.resize(size - 1, static_cast<char>('a' + i % 26));
  return line + "\n";
}

// A reader that stops until the output is full and past the writer's room:
// every write returns at once, lines are dropped whole, and once the reader
// reads again it gets exactly the lines that were taken, in order.
TEST(LineWriter, StalledReaderGetsTheTakenLinesWholeAndInOrder) {
  struct Row {
    const char* output;
    Channel (*make)();
    size_t lineSize;
  } rows[] = {
      {"blocking pipe", [] { return makePipe(false); }, 3000},
      {"blocking pipe, lines longer than the atomic size", [] { return makePipe(false); }, 9000},
      {"non-blocking pipe, lines longer than the atomic size", [] { return makePipe(true); }, 9000},
      {"socket", makeSocketPair, 9000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.output);
    Channel c = row.make();
    LineWriter writer({c.writer.get()}, 256 * 1024);
    std::string expected;
    int refused = 0;
    for (int i = 0; i < 400; ++i) {
      std::string line = numberedLine(i, row.lineSize);
      if (writer.write(c.writer.get(), line))
        expected += line;
      else
        ++refused;
    }
    EXPECT_TRUE(becomesFull(c.writer.get()));
    EXPECT_GT(refused, 0);
    EXPECT_EQ(writer.dropped(), static_cast<uint64_t>(refused));
    EXPECT_FALSE(writer.flush(std::chrono::steady_clock::now() + 50ms));

    const std::string got = readUpTo(c.reader.get(), expected.size());
    EXPECT_TRUE(writer.flush(std::chrono::steady_clock::now() + kPatience));
    EXPECT_TRUE(got == expected) << got.size() << " bytes of " << expected.size();
  }
}

// A non-blocking output that takes a long line piece by piece: the writer
// goes on with the same line, and the lines after it wait their turn.
TEST(LineWriter, NonBlockingOutputGetsLongLinesWhole) {
  Channel c = makePipe(true);
  LineWriter writer({c.writer.get()}, 4 << 20);
  std::string expected;
  for (int i = 0; i < 127; ++i) {
    std::string line = numberedLine(i, 4097 + 37 * i);
    expected += line;
    ASSERT_TRUE(writer.write(c.writer.get(), std::move(line)));
  }
  EXPECT_EQ(readUpTo(c.reader.get(), expected.size()), expected);
  EXPECT_TRUE(writer.flush(std::chrono::steady_clock::now() + kPatience));
  EXPECT_EQ(writer.dropped(), 0u);
}

// An output whose reader is gone refuses every line: each is dropped, the
// process lives on, and a flush does not wait for it.
TEST(LineWriter, ReaderGoneDropsTheLines) {
  for (bool socket : {false, true}) {
    SCOPED_TRACE(socket ? "socket" : "pipe");
    Channel c = socket ? makeSocketPair() : makePipe(false);
    c.reader.reset();
    LineWriter writer({c.writer.get()}, 1 << 20);
    for (int i = 0; i < 10; ++i) writer.write(c.writer.get(), numberedLine(i, 100));
    EXPECT_TRUE(writer.flush(std::chrono::steady_clock::now() + kPatience));
    EXPECT_EQ(writer.dropped(), 10u);
  }
}

// A regular file is written on the caller's thread: the line is in the file
// when write() returns, before anything else the caller does.
TEST(LineWriter, RegularFileIsWrittenAtOnce) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const int fd = ::fileno(file);
  LineWriter writer({fd}, 1 << 20);
  std::string expected;
  for (int i = 0; i < 3; ++i) {
    std::string line = numberedLine(i, 50);
    expected += line;
    ASSERT_TRUE(writer.write(fd, line));
    std::string got(expected.size() + 1, '\0');
    got.resize(static_cast<size_t>(::pread(fd, got.data(), got.size(), 0)));
    EXPECT_EQ(got, expected);
  }
  std::fclose(file);
}

}  // namespace
