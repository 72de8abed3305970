// The server log's entry format, level filter and fatal entries.
#include "serverlog/log.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "serverlog/stack_trace.h"
#include "test_client.h"

namespace {

using serverlog::Level;

// Fixes TZ to UTC for each test and puts back what was there before, so the wall-clock strings
// expected from formatEntry hold on a host set to any other zone.
class LocalTimeUtc : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Both the value and whether TZ existed are kept, because TearDown must unset a variable that
    // was absent rather than leave it set to an empty string.
    saved_ = tz ? tz : "";
    hadTz_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    // tzset makes the C library read TZ again; without it a zone loaded before the change could
    // stay in use, and the same holds after TearDown.
    tzset();
  }
  void TearDown() override {
    if (hadTz_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::string saved_;
  bool hadTz_ = false;
};

// Each row shows the fixed layout: date and time with the 42 microseconds padded to six digits,
// the base name of the source path, the line, the level in brackets, the prefix, then the text. A
// newline is added only when the text lacks one, so "ends\n" ends with a single newline and "a\nb"
// keeps its inner one.
TEST_F(LocalTimeUtc, EntryFieldsArePaddedAndOrdered) {
  // 2025-01-05 00:00:07 UTC
  const long long t = 1736035207;
  struct Row {
    Level level;
    std::string prefix, text, expected;
  } rows[] = {
      {Level::kInfo, "", "hello", "2025/01/05 00:00:07.000042 main.cpp:12: [Info] hello\n"},
      {Level::kWarn, "FOLIO: ", "ends\n", "2025/01/05 00:00:07.000042 main.cpp:12: [Warn] FOLIO: ends\n"},
      {Level::kError, "FOLIO: ", "a\nb", "2025/01/05 00:00:07.000042 main.cpp:12: [Error] FOLIO: a\nb\n"},
      {Level::kTrace, "", "100%", "2025/01/05 00:00:07.000042 main.cpp:12: [Trace] 100%\n"},
      {Level::kNotice, "", "n", "2025/01/05 00:00:07.000042 main.cpp:12: [Notice] n\n"},
      {Level::kDebug, "", "d", "2025/01/05 00:00:07.000042 main.cpp:12: [Debug] d\n"},
  };
  for (const Row& r : rows)
    EXPECT_EQ(serverlog::formatEntry(r.level, r.prefix, "/src/app/main.cpp", 12, r.text, t, 42), r.expected);
  EXPECT_EQ(serverlog::formatEntry(Level::kInfo, "", nullptr, 12, "x", t, 0),
            "2025/01/05 00:00:07.000000 ???:0: [Info] x\n");
}

// Counts how often the argument expression is evaluated, to show whether an entry below the level
// ever built its text.
int formatted = 0;
std::string countedText() {
  ++formatted;
  return "text";
}

TEST(ServerLog, EntriesBelowTheLevelAreNeverFormatted) {
  testing_support::CapturedStderr err;
  serverlog::Logger logger("");
  logger.setMinLevel(Level::kInfo);
  // The counter is global, so it is reset before counting.
  formatted = 0;
  SERVERLOG_F(logger, Level::kDebug, "{}", countedText());
  EXPECT_EQ(formatted, 0);
  EXPECT_EQ(err.text(), "");
  SERVERLOG_F(logger, Level::kInfo, "{}", countedText());
  EXPECT_EQ(formatted, 1);
  EXPECT_NE(err.text().find("[Info] text\n"), std::string::npos);
}

// EXPECT_EXIT runs the entry in a child process and matches its stderr as a regular expression,
// which is why the brackets are escaped.
TEST(ServerLog, FatalEntryEndsTheProcessWithStatusOne) {
  EXPECT_EXIT(SERVERLOG_PLAIN(serverlog::general(), Level::kFatal, "the end"), ::testing::ExitedWithCode(1),
              "\\[Fatal\\] the end");
}

// Text values that could start a line of their own, or move a terminal's
// cursor, are quoted; every other value is written as it is.
TEST(ServerLog, TextValuesWithControlBytesAreQuoted) {
  using namespace std::string_literals;
  const std::string owned = "own\r\n";
  // Padding applies to the quoted form: a, line feed, b becomes the six characters "a\nb" with
  // quotes, so {:<8} adds two spaces.
  struct Row {
    std::string text, expected;
  } rows[] = {
      {serverlog::formatText("path={}", "/x\n2099/01/01 [Warn] forged"), "path=\"/x\\n2099/01/01 [Warn] forged\""},
      {serverlog::formatText("{}", std::string("a\rb")), "\"a\\rb\""},
      {serverlog::formatText("{}", "nul\0tab\tesc\x1b del\x7f"s), "\"nul\\x00tab\\tesc\\x1b del\\x7f\""},
      {serverlog::formatText("[{:<8}]", "a\nb"), "[\"a\\nb\"  ]"},
      {serverlog::formatText("{}", "vt\v ff\f bs\b"), "\"vt\\v ff\\f bs\\b\""},
      {serverlog::formatText("{}", "nel\u0085 csi\u009b"), "\"nel\\u0085 csi\\u009b\""},
      {serverlog::formatText("{}", "ls\u2028 ps\u2029"), "\"ls\\u2028 ps\\u2029\""},
      // Nothing of the kind: unchanged, quotes, backslashes, TAB, DEL and
      // bytes that are not UTF-8 too.
      {serverlog::formatText("{}", "say \"hi\" \\ \t\x7f \xff\xc2 文 \u00a0"),
       "say \"hi\" \\ \t\x7f \xff\xc2 文 \u00a0"},
      {serverlog::formatText("Method={:<6}|", "GET"), "Method=GET   |"},
      {serverlog::formatText("{} {} {}", 42, 'c', 2.5), "42 c 2.5"},
      // The program's own texts that span lines by design.
      {serverlog::formatText("stack={}", serverlog::Verbatim{owned}), "stack=own\r\n"},
  };
  for (const Row& r : rows) EXPECT_EQ(r.text, r.expected);
}

// Names with :: stay whole; otherwise everything up to the last slash goes, then the part before
// the first dot, and the two-byte sequence in the last row becomes a dot.
TEST(StackText, FunctionNamesAreShortened) {
  struct Row {
    const char* name;
    const char* expected;
  } rows[] = {
      {"http::Server::serve", "http::Server::serve"},
      {"example.com/pkg/viewer.handleOpen", "handleOpen"},
      {"main.main.func1", "main.func1"},
      {"pkg\xC2\xB7name", "pkg.name"},
  };
  for (const Row& r : rows) EXPECT_EQ(serverlog::shortFunctionName(r.name), r.expected) << r.name;
}

}  // namespace
