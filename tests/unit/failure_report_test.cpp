// Which connection failures reach the server log, and at which level.
#include "http/failure_report.h"

#include <gtest/gtest.h>

#include <asio.hpp>

namespace {

using http::FailureLevel;

TEST(FailureReport, LevelByCauseAndText) {
  const struct Row {
    std::error_code cause;
    std::string_view text;
    FailureLevel level;
  } rows[] = {
      // The client went away, or this side had closed: a debug line, and
      // nothing while an answer was being sent.
      {asio::error::connection_reset, "read: connection reset by peer", FailureLevel::kDebug},
      {asio::error::connection_reset, "error when flushing response: connection reset by peer", FailureLevel::kQuiet},
      {asio::error::broken_pipe, "error when flushing response: broken pipe", FailureLevel::kQuiet},
      {asio::error::broken_pipe, "write: broken pipe", FailureLevel::kDebug},
      {asio::error::operation_aborted, "connection has been closed", FailureLevel::kDebug},
      {asio::error::bad_descriptor, "error when flushing response: bad file descriptor", FailureLevel::kQuiet},
      // Anything else is an error with its own text, also while sending.
      {asio::error::timed_out, "read: connection timed out", FailureLevel::kError},
      {asio::error::no_buffer_space, "error when flushing response: no buffer space available", FailureLevel::kError},
      {asio::error::eof, "unexpected EOF when reading request", FailureLevel::kError},
      {{}, "connection read timeout 127.0.0.1:4000", FailureLevel::kError},
      {{}, "copied 5 bytes from body stream instead of 9 bytes", FailureLevel::kError},
      {{}, "error when reading request headers: EOF", FailureLevel::kError},
      // The text alone does not make a failure quiet.
      {{}, "error when flushing response: connection reset by peer", FailureLevel::kError},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.text) + " / " + row.cause.message());
    EXPECT_EQ(http::failureLevel(row.cause, row.text), row.level);
  }
}

}  // namespace
