/*
 * Turns a level, source position, prefix and text into one timestamped entry line and hands it
 * whole to the error stream; each logger is a function-local static, built on first use and kept
 * for the process's life, and setMinLevel moves both together.
 */
#include "serverlog/log.h"

#include <sys/time.h>
#include <time.h>

#include <chrono>
#include <cstdlib>

#include "base/ascii.h"
#include "base/server_token.h"
#include "serverlog/output.h"

namespace serverlog {
namespace {

// Indexed by the Level value, so the order must follow the enum, kTrace to kFatal.
constexpr std::string_view kTags[] = {"[Trace] ", "[Debug] ", "[Info] ", "[Notice] ",
                                      "[Warn] ",  "[Error] ", "[Fatal] "};

// What a fatal entry gives the lines before it to get out.
constexpr std::chrono::seconds kLastWords{2};

}  // namespace

std::string formatEntry(Level level, std::string_view prefix, const char* sourceFile, int sourceLine,
                        std::string_view text, long long unixSeconds, long microseconds) {
  std::string_view file = sourceFile ? sourceFile : "???";
  // Only the name after the last slash is kept: "src/http/server.cpp" becomes "server.cpp".
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  if (!sourceFile) sourceLine = 0;

  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  localtime_r(&t, &tm);

  std::string line;
  line.reserve(64 + prefix.size() + text.size());
  fmt::format_to(std::back_inserter(line), "{:04}/{:02}/{:02} {:02}:{:02}:{:02}.{:06} {}:{}: ", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, microseconds, file, sourceLine);
  line += kTags[static_cast<int>(level)];
  line += prefix;
  line += text;
  // The timestamp part keeps the line non-empty, so back() is always valid here.
  if (line.back() != '\n') line += '\n';
  return line;
}

void Logger::write(Level level, const char* sourceFile, int sourceLine, std::string_view text) const {
  struct timeval now {};
  gettimeofday(&now, nullptr);
  std::string line = formatEntry(level, prefix_, sourceFile, sourceLine, text, now.tv_sec, now.tv_usec);
  // A lost entry is not worth stopping the service for: the result is not
  // looked at.
  writeLine(Stream::kError, std::move(line));
  // A fatal entry waits at most kLastWords for pending lines, then _Exit ends the process without
  // running destructors or exit handlers.
  if (level == Level::kFatal) {
    flushOutput(std::chrono::steady_clock::now() + kLastWords);
    std::_Exit(1);
  }
}

Logger& general() {
  static Logger logger{""};
  return logger;
}

Logger& system() {
  static Logger logger{base::toUpper(base::kServerToken) + ": "};
  return logger;
}

void setMinLevel(Level level) {
  general().setMinLevel(level);
  system().setMinLevel(level);
}

}  // namespace serverlog
