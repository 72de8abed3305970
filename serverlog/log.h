// The server log: levelled entries on standard error, each handed whole to
// the output (output.h), which never keeps the logging thread waiting.
//
// Two loggers exist for the life of the process. The general logger carries
// the program's own messages; the system logger carries the HTTP server's and
// puts "<TOKEN>: " in front of each text. Entries below the minimum level are
// dropped before anything is formatted, so debug lines cost a load and a
// compare on the request path.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "serverlog/log_values.h"

namespace serverlog {

enum class Level : int { kTrace = 0, kDebug, kInfo, kNotice, kWarn, kError, kFatal };

class Logger {
 public:
  explicit Logger(std::string prefix) : prefix_(std::move(prefix)) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool enabled(Level level) const { return static_cast<int>(level) >= minLevel_.load(std::memory_order_relaxed); }
  void setMinLevel(Level level) { minLevel_.store(static_cast<int>(level), std::memory_order_relaxed); }

  // Forms one entry (date, time, "file:line: ", tag, prefix, text, newline
  // unless text ends with one) and writes it whole. A fatal entry ends the
  // process with status 1, once the lines before it are out.
  void write(Level level, const char* sourceFile, int sourceLine, std::string_view text) const;

 private:
  std::string prefix_;
  std::atomic<int> minLevel_{0};
};

Logger& general();
Logger& system();

// Sets the minimum level of both loggers.
void setMinLevel(Level level);

// Builds the text of one entry without the trailing write; exposed for tests.
std::string formatEntry(Level level, std::string_view prefix, const char* sourceFile, int sourceLine,
                        std::string_view text, long long unixSeconds, long microseconds);

}  // namespace serverlog

// Log with a format ({fmt} syntax): nothing is formatted below the level.
// Text values that could start a line of their own are quoted (log_values.h).
#define SERVERLOG_F(logger, level, ...)                                                         \
  do {                                                                                          \
    const ::serverlog::Logger& serverlog_logger_ = (logger);                                    \
    if (serverlog_logger_.enabled(level))                                                       \
      serverlog_logger_.write(level, __FILE__, __LINE__, ::serverlog::formatText(__VA_ARGS__)); \
  } while (0)

// Log a text exactly as given.
#define SERVERLOG_PLAIN(logger, level, text)                                                          \
  do {                                                                                                \
    const ::serverlog::Logger& serverlog_logger_ = (logger);                                          \
    if (serverlog_logger_.enabled(level)) serverlog_logger_.write(level, __FILE__, __LINE__, (text)); \
  } while (0)

#define SYSLOG_F(level, ...) SERVERLOG_F(::serverlog::system(), ::serverlog::Level::k##level, __VA_ARGS__)
#define SYSLOG_PLAIN(level, text) SERVERLOG_PLAIN(::serverlog::system(), ::serverlog::Level::k##level, text)
#define GENLOG_F(level, ...) SERVERLOG_F(::serverlog::general(), ::serverlog::Level::k##level, __VA_ARGS__)
#define GENLOG_PLAIN(level, text) SERVERLOG_PLAIN(::serverlog::general(), ::serverlog::Level::k##level, text)
