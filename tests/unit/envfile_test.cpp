/*
 * Tests the env-file parser and loader through tables. Each accepted row gives raw content and the
 * exact definitions, in order, that parse must yield. Each rejected row must make parse fail, and
 * failure messages must name the cause and the line. The LoadEnvFile fixture writes real files
 * into a fresh temporary directory and checks the process environment. It relies on every test
 * variable starting with ENVFILE_TEST_, so that SetUp can demand none exist and TearDown can unset
 * them all. The budget tests check that self-doubling references stop loading, while a large file
 * that repeats a value still loads.
 */
#include "envfile/envfile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace envfile {

// Declared in namespace envfile so that gtest finds it by argument-dependent lookup when a failed
// EXPECT_EQ prints Definitions. PrintToString quotes and escapes each part, so an empty value,
// blanks or control bytes stay visible.
void PrintTo(const Definition& definition, std::ostream* os) {
  *os << testing::PrintToString(definition.name) << " = " << testing::PrintToString(definition.value);
}

}  // namespace envfile

namespace {

// The definitions, or nothing when the content does not parse.
std::optional<std::vector<envfile::Definition>> parsed(std::string_view content) {
  std::vector<envfile::Definition> definitions;
  // Whatever parse left in the vector is dropped on failure, so a single optional carries both
  // whether the content loads and what it defines, and one EXPECT_EQ can check both.
  if (!envfile::parse(content, definitions).ok()) return std::nullopt;
  return definitions;
}

using namespace std::string_literals;
using envfile::Definition;
using Definitions = std::vector<Definition>;

// ---------------------------------------------------------------------------
// parse: contents that load, and what they define.

struct Accepted {
  // Label for the row, shown by PrintTo in place of the raw content.
  std::string what;
  std::string content;
  // Compared in order, so this also checks where each name lands.
  Definitions expected;
};

// Printing only the label keeps gtest's parameter output readable when content holds control or
// non-UTF-8 bytes.
void PrintTo(const Accepted& row, std::ostream* os) { *os << row.what; }

// Order is significant in these rows. A redefined name keeps the place of its first definition but
// takes the last value, so "A=1\nB=2\nA=3" gives A=3 then B=2. A reference takes the value defined
// so far in the file: "A=1\nB=$A\nA=2" gives B=1, and "B=$A\nA=1" leaves B empty because A is not
// yet defined.
const std::vector<Accepted> kAccepted = {
    // The operator-facing examples.
    {"plain", "dev=true", {{"dev", "true"}}},
    {"blanks and a comment", "dev = true   # local copy", {{"dev", "true"}}},
    {"# glued to the value", "dev=true#local", {{"dev", "true#local"}}},
    {"export and single quotes", "export dev='true'", {{"dev", "true"}}},
    {"colon and double quotes", R"(dev: "true")", {{"dev", "true"}}},
    {"braced reference", "X=true\ndev=${X}", {{"X", "true"}, {"dev", "true"}}},
    {"reference to nothing defined", "dev=$X", {{"dev", ""}}},
    {"reference sees the earlier value", "A=1\nB=$A\nA=2", {{"A", "2"}, {"B", "1"}}},
    {"reference before its definition", "B=$A\nA=1", {{"B", ""}, {"A", "1"}}},
    {"only the last comment goes", "A=a # b # c", {{"A", "a # b"}}},
    {"# first in the value", "A= # note", {{"A", "# note"}}},
    {"# inside double quotes", R"(A="a # b")", {{"A", "a # b"}}},
    {"quoted value over two lines", "A=\"line1\nline2\"", {{"A", "line1\nline2"}}},
    {"\\t and \\n in double quotes", R"(A="a\tb\nc")", {{"A", "atb\nc"}}},
    {"no escapes unquoted", R"(A=a\nb)", {{"A", R"(a\nb)"}}},
    {"no escapes in single quotes", R"(A='a\nb')", {{"A", R"(a\nb)"}}},
    {"escaped quote at the end", R"(A="say \"hi\"")", {{"A", R"(say "hi\)"}}},
    {"escaped single quote", R"(A='it\'s')", {{"A", R"(it\'s)"}}},
    {"escaped $ in double quotes", R"(A="\$HOME")", {{"A", "$HOME"}}},
    {"escaped $ unquoted", R"(A=\$HOME)", {{"A", "$HOME"}}},
    {"$ in single quotes", "A='$HOME'", {{"A", "$HOME"}}},
    {"$HOME undefined in the file", "A=$HOME", {{"A", ""}}},
    {"\\\\ then $ in double quotes",
     "X=v\n"
     R"(A="\\$X")",
     {{"X", "v"}, {"A", "$X"}}},
    {"\\\\ then $ unquoted",
     "X=v\n"
     R"(A=\\$X)",
     {{"X", "v"}, {"A", R"(\$X)"}}},
    {"braced and bare references", "X=ab\nY=${X}_$X", {{"X", "ab"}, {"Y", "ab_ab"}}},
    {"_ belongs to the name", "X=ab\nY=$X_$X", {{"X", "ab"}, {"Y", "ab"}}},
    {"unpaired closing brace", "X=1\nA=$X}y", {{"X", "1"}, {"A", "1y"}}},
    {"definition after a closing quote", R"(A="x" B=y)", {{"A", "x"}, {"B", "y"}}},
    {"comment after a closing quote", "A=\"x\" # note\nB=2", {{"A", "x"}, {"B", "2"}}},
    {"quote runs over definitions", "A=\"abc\nB=2\nC=\"", {{"A", "abc\nB=2\nC="}}},
    {"stray word on the last line", "BAR=1\nFOO", {{"BAR", "1"}}},

    // Statements, comments and line ends.
    {"empty file", "", {}},
    {"white space and comments only", " \t\n# one\n\n   # two", {}},
    {"comment line between definitions", "A=1\n# B=2\nC=3", {{"A", "1"}, {"C", "3"}}},
    {"Unicode white space before a statement", "\xE3\x80\x80\xE2\x80\x8A\xC2\xA0\v\f\nA=1", {{"A", "1"}}},
    {"CR LF line ends", "A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
    {"CR LF inside quotes becomes LF", "A=\"x\r\ny\"", {{"A", "x\ny"}}},
    {"lone CR ends an unquoted value", "A=1\rB=2", {{"A", "1"}, {"B", "2"}}},
    {"lone CR stays inside quotes", "A='x\ry'", {{"A", "x\ry"}}},
    {"LF right after the separator", "A=\nB=2", {{"A", ""}, {"B", "2"}}},
    {"lone CR right after the separator is a skipped blank", "A=\rB=1", {{"A", "B=1"}}},

    // export.
    {"export and a tab", "export\tA=1", {{"A", "1"}}},
    {"export and a no-break space",
     "export\xC2\xA0"
     "A=1",
     {{"A", "1"}}},
    {"export as a name", "export=1", {{"export", "1"}}},
    {"export starting a name", "exportA=1", {{"exportA", "1"}}},
    {"export alone on the last line", "A=1\nexport", {{"A", "1"}}},

    // Names.
    {"blanks inside a name stay", "FOO BAR=1", {{"FOO BAR", "1"}}},
    {"blanks around a colon", "A : 1", {{"A", "1"}}},
    {"the first separator ends the name", "A==1", {{"A", "=1"}}},
    {"dots, digits and underscores", "a.b_C9=1", {{"a.b_C9", "1"}}},
    {"ISO 8859-1 letters as single bytes", "\xC0\xFF\xAA\xB5=1", {{"\xC0\xFF\xAA\xB5", "1"}}},
    {"a trailing no-break space leaves the name", "A\xC2\xA0=1", {{"A", "1"}}},
    {"a lone 0xA0 at the end of a name stays", "A\xA0=1", {{"A\xA0", "1"}}},
    {"empty names are never set", "=1\n:2\nA=3", {{"A", "3"}}},
    {"later definition wins in first place", "A=1\nB=2\nA=3", {{"A", "3"}, {"B", "2"}}},

    // Unquoted values.
    {"blanks around the value", "A=\t x y \t", {{"A", "x y"}}},
    {"empty value at the end", "A=", {{"A", ""}}},
    {"comment after a tab", "A=x\t#c", {{"A", "x"}}},
    {"comment after a no-break space", "A=x\xC2\xA0#c", {{"A", "x"}}},
    {"# after an invalid byte stays", "A=\xA0#c", {{"A", "\xEF\xBF\xBD#c"}}},
    {"# glued before a comment", "A=a#b #c", {{"A", "a#b"}}},
    {"invalid UTF-8 becomes U+FFFD",
     "A=a\xC3(\xED\xA0\x80",
     {{"A", "a\xEF\xBF\xBD(\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}}},
    {"trailing U+0085 is a blank", "A=x\xC2\x85", {{"A", "x"}}},
    {"backslashes stay", R"(A=a\b\)", {{"A", R"(a\b\)"}}},

    // Quoted values.
    {"empty quotes", "A=''\nB=\"\"", {{"A", ""}, {"B", ""}}},
    {"blanks inside quotes stay", "A=\" x \"", {{"A", " x "}}},
    {"blanks before the quote, comment after", "A= 'x' # c", {{"A", "x"}}},
    {"definition glued to a closing quote", "A='x'B=1", {{"A", "x"}, {"B", "1"}}},
    {"words after a closing quote on the last line", "A=\"x\" junk", {{"A", "x"}}},
    {"quote after two backslashes does not close", R"(A="a\\"b")", {{"A", R"(a\"b)"}}},
    {"escaped single quote at the end", R"(A='x\'')", {{"A", R"(x\)"}}},
    {"escaped double quote at the end", R"(A="x\"")", {{"A", R"(x\)"}}},
    {"invalid UTF-8 passes through quotes", "A=\"\xFF\"\nB='\xFE'", {{"A", "\xFF"}, {"B", "\xFE"}}},

    // Escapes in double quotes.
    {"\\\\ gives one backslash", R"(A="a\\b")", {{"A", R"(a\b)"}}},
    {"\\\\n is a backslash and n", R"(A="\\n")", {{"A", R"(\n)"}}},
    {"\\r", R"(A="\r")", {{"A", "\r"}}},
    {"backslash before a line break", "A=\"a\\\nb\"", {{"A", "a\nb"}}},

    // References.
    {"$ without a name stays", "A=$ ${ ${} $x ${dev} $(X)", {{"A", "$ ${ ${} $x ${dev} $(X)"}}},
    {"unpaired opening brace", "X=1\nA=${X|$X}|${X}", {{"X", "1"}, {"A", "1|1|1"}}},
    {"name ends at the first other character", "X=1\nA=$X-1", {{"X", "1"}, {"A", "1-1"}}},
    {"no shell defaults", "X=1\nA=${X:-d}", {{"X", "1"}, {"A", "1:-d}"}}},
    {"escaped references keep their text", R"(A=\${X} \$)", {{"A", "${X} $"}}},
    {"references in double quotes", "X=1\nA=\"<$X>\"", {{"X", "1"}, {"A", "<1>"}}},
    {"no references in single quotes", "X=1\nA='$X'", {{"X", "1"}, {"A", "$X"}}},
    {"inserted values are not expanded again", "X=\\$Y\nY=2\nA=$X", {{"X", "$Y"}, {"Y", "2"}, {"A", "$Y"}}},
    {"a name may refer to its own earlier value", "A=1\nA=$A$A", {{"A", "11"}}},
};

// An empty fixture, needed only to carry the parameter type for TEST_P.
class ParseAccepts : public testing::TestWithParam<Accepted> {};

TEST_P(ParseAccepts, Definitions) {
  const std::optional<Definitions> got = parsed(GetParam().content);
  // ASSERT rather than EXPECT, so the test stops before dereferencing an empty optional.
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, GetParam().expected);
}

// Cases are named Rows/ParseAccepts.Definitions/<index>, and PrintTo adds the row's label to the
// output.
INSTANTIATE_TEST_SUITE_P(Rows, ParseAccepts, testing::ValuesIn(kAccepted));

// ---------------------------------------------------------------------------
// parse: contents that do not load.

struct Rejected {
  std::string what;
  std::string content;
};

void PrintTo(const Rejected& row, std::ostream* os) { *os << row.what; }

// The whole content must fail even when earlier lines are valid. A stray word followed by a line
// feed is rejected here, while the same word as the very last line with no line feed, as in
// "BAR=1\nFOO", is accepted in kAccepted.
const std::vector<Rejected> kRejected = {
    {"line without separator before another", "FOO\nBAR=1"},
    {"stray word followed by a line feed", "A=1\nFOO\n"},
    {"- in a name", "MY-VAR=1"},
    {"/ in a name", "A/B=1"},
    {"# in a name", "A#=1"},
    {"$ in a name", "$A=1"},
    {"wide space in a name",
     "A\xE3\x80\x80"
     "B=1"},
    {"statement starting with a quote", "\"A\"=1"},
    {"statement starting with ;", ";c\nA=1"},
    {"section header", "[s]\nA=1"},
    {"byte-order mark",
     "\xEF\xBB\xBF"
     "A=1"},
    {"words after a closing quote before another line", "A=\"x\" junk\nB=1"},
    {"unclosed double quote", "A=\"abc"},
    {"unclosed single quote", "A='abc"},
    {"only an escaped quote follows", R"(A="abc\")"},
    {"unclosed quote with an empty name", "=\"abc"},
    {"export and blanks at the end", "A=1\nexport  "},
    {"export alone before other lines", "export\nA=1"},
};

class ParseRejects : public testing::TestWithParam<Rejected> {};

// Comparing against nullopt makes gtest print the definitions if parse unexpectedly succeeds.
TEST_P(ParseRejects, Content) { EXPECT_EQ(parsed(GetParam().content), std::nullopt); }

INSTANTIATE_TEST_SUITE_P(Rows, ParseRejects, testing::ValuesIn(kRejected));

// A failure says why and where, for whoever looks into a file that did not load.
TEST(ParseFailure, TellsWhyAndOnWhichLine) {
  // Each message names the first offending line, counting from 1 and counting blank lines, as in
  // the second row.
  const struct {
    std::string_view content;
    std::string_view message;
  } rows[] = {
      {"A=1\nMY-VAR=1\n", "line 2: a name holds a byte that names may not hold"},
      {"A=1\n\nB=\"open\n", "line 3: a quoted value has no closing quote"},
      {"A=1\nexport  ", "line 2: \"export\" with no definition after it"},
  };
  for (const auto& row : rows) {
    // Seeded with a leftover definition to show that a failing parse empties the output vector
    // instead of leaving earlier contents or partial results in it.
    std::vector<envfile::Definition> definitions{{"left", "over"}};
    const base::Status status = envfile::parse(row.content, definitions);
    EXPECT_TRUE(status.isInvalid());
    EXPECT_EQ(status.message(), row.message);
    EXPECT_TRUE(definitions.empty());
  }
}

// ---------------------------------------------------------------------------
// loadEnvFile against real files and the real process environment.

constexpr std::string_view kPrefix = "ENVFILE_TEST_";

// Lists the names of process variables that start with kPrefix. A name is the text before the
// first '='; an entry with no '=' makes find return npos, and substr then keeps the whole entry.
std::vector<std::string> testVariables() {
  std::vector<std::string> names;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.starts_with(kPrefix)) names.emplace_back(text.substr(0, text.find('=')));
  }
  return names;
}

// Tells an unset variable (nullopt) apart from one set to the empty string, which
// VariablesAlreadySetKeepTheirValues depends on.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

class LoadEnvFile : public testing::Test {
 protected:
  void SetUp() override {
    // Fails early if a prefixed variable is already present, since a result could otherwise come
    // from the outer environment or an earlier test.
    ASSERT_TRUE(testVariables().empty());
    std::string pattern = (std::filesystem::temp_directory_path() / "envfile-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, so it is given the string's own writable buffer, and
    // pattern then holds the created directory.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }

  void TearDown() override {
    // Clears every prefixed variable this test set, directly or through loadEnvFile, so the next
    // SetUp check passes.
    for (const std::string& name : testVariables()) unsetenv(name.c_str());
    std::filesystem::remove_all(dir_);
  }

  std::string write(const std::string& name, const std::string& content) {
    const std::filesystem::path path = dir_ / name;
    // Binary mode writes bytes such as \r and \0 unchanged. The temporary stream is closed at the
    // end of this statement, so the file is complete before its path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  std::filesystem::path dir_;
};

TEST_F(LoadEnvFile, SetsTheDefinitions) {
  // One file covers a plain definition, export, double quotes and a trailing comment, read from
  // disk rather than from a string.
  const std::string path = write("env", "ENVFILE_TEST_A=1\nexport ENVFILE_TEST_B=\"two words\" # note\n");
  ASSERT_TRUE(envfile::loadEnvFile(path).ok());
  EXPECT_EQ(variable("ENVFILE_TEST_A"), "1");
  EXPECT_EQ(variable("ENVFILE_TEST_B"), "two words");
}

TEST_F(LoadEnvFile, EmptyFileLoads) { EXPECT_TRUE(envfile::loadEnvFile(write("env", "")).ok()); }

TEST_F(LoadEnvFile, ReadsDotEnvInTheWorkingDirectoryByDefault) {
  write(".env", "ENVFILE_TEST_A=here");
  const std::filesystem::path before = std::filesystem::current_path();
  // The working directory belongs to the whole process, so it is restored before any ASSERT.
  // Otherwise a failure would leave the process inside dir_, which TearDown deletes.
  std::filesystem::current_path(dir_);
  const bool loaded = envfile::loadEnvFile().ok();
  std::filesystem::current_path(before);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(variable("ENVFILE_TEST_A"), "here");
}

TEST_F(LoadEnvFile, FollowsSymbolicLinks) {
  const std::string target = write("target", "ENVFILE_TEST_A=linked");
  // The link points at the absolute path returned by write.
  std::filesystem::create_symlink(target, dir_ / "link");
  ASSERT_TRUE(envfile::loadEnvFile((dir_ / "link").string()).ok());
  EXPECT_EQ(variable("ENVFILE_TEST_A"), "linked");
}

TEST_F(LoadEnvFile, FailsWhenTheFileCannotBeRead) {
  const std::string file = write("file", "ENVFILE_TEST_A=1");
  std::filesystem::create_directory(dir_ / "directory");
  std::filesystem::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  // Covers a missing path, a directory, a dangling link, and a path with an embedded NUL that
  // would name `file` if treated as a C string.
  const std::vector<std::string> paths = {
      (dir_ / "missing").string(), (dir_ / "directory").string(), (dir_ / "dangling").string(),
      file + "\0.other"s,  // must not be cut short to `file`
  };
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(envfile::loadEnvFile(path).ok());
  }
  // None of the failing paths set anything, including the NUL-suffixed one that would have reached
  // the real file.
  EXPECT_EQ(variable("ENVFILE_TEST_A"), std::nullopt);
}

TEST_F(LoadEnvFile, SetsNothingWhenTheFileDoesNotParse) {
  // The first line alone is valid, yet ENVFILE_TEST_A stays unset: a parse failure sets no
  // variable.
  EXPECT_FALSE(envfile::loadEnvFile(write("env", "ENVFILE_TEST_A=1\nMY-VAR=1\n")).ok());
  EXPECT_EQ(variable("ENVFILE_TEST_A"), std::nullopt);
}

TEST_F(LoadEnvFile, VariablesAlreadySetKeepTheirValues) {
  // The third argument 1 overwrites, so each variable is set before the load. The file must then
  // leave even the empty one alone.
  setenv("ENVFILE_TEST_EMPTY", "", 1);
  setenv("ENVFILE_TEST_SET", "inherited", 1);
  const std::string path = write("env", "ENVFILE_TEST_EMPTY=file\nENVFILE_TEST_SET=file\nENVFILE_TEST_NEW=file\n");
  ASSERT_TRUE(envfile::loadEnvFile(path).ok());
  EXPECT_EQ(variable("ENVFILE_TEST_EMPTY"), "");
  EXPECT_EQ(variable("ENVFILE_TEST_SET"), "inherited");
  EXPECT_EQ(variable("ENVFILE_TEST_NEW"), "file");
}

TEST_F(LoadEnvFile, ReferencesDoNotReadTheProcessEnvironment) {
  setenv("ENVFILE_TEST_OUTSIDE", "outside", 1);
  // References resolve only against the file's own definitions, so the reference expands to
  // nothing and the value becomes "<>".
  ASSERT_TRUE(envfile::loadEnvFile(write("env", "ENVFILE_TEST_A=<$ENVFILE_TEST_OUTSIDE>")).ok());
  EXPECT_EQ(variable("ENVFILE_TEST_A"), "<>");
}

TEST_F(LoadEnvFile, SkipsAValueWithANulByte) {
  // The s suffix keeps the embedded NUL in the string; a plain literal would end there. The load
  // still succeeds, and only the NUL-bearing value is skipped.
  ASSERT_TRUE(envfile::loadEnvFile(write("env", "ENVFILE_TEST_NUL='a\0b'\nENVFILE_TEST_A=1\n"s)).ok());
  EXPECT_EQ(variable("ENVFILE_TEST_NUL"), std::nullopt);
  EXPECT_EQ(variable("ENVFILE_TEST_A"), "1");
}

}  // namespace

namespace {

// A starts with 16 bytes, and each line sets A to $A$A, doubling it. After n lines A holds 16·2^n
// bytes, so 10 lines give 16384. The quote argument wraps each value so that expansion inside
// double quotes is measured too.
std::string doublingFile(int lines, std::string_view quote) {
  std::string file = "A=xxxxxxxxxxxxxxxx\n";
  for (int i = 0; i < lines; ++i) file += "A=" + std::string(quote) + "$A$A" + std::string(quote) + "\n";
  return file;
}

// Values that refer to themselves double with every line; past a mebibyte
// more than the file's size squared, the file does not load.
TEST(ParseBudget, ValuesThatDoubleEveryLineStopLoading) {
  EXPECT_TRUE(parsed(doublingFile(10, "")).has_value());  // 16 KiB
  // Unquoted, each line is 7 bytes, so 40 lines make a file of 19 + 280 = 299 bytes while A would
  // grow to 16·2^40 bytes, far past the budget.
  EXPECT_EQ(parsed(doublingFile(40, "")), std::nullopt);
  EXPECT_EQ(parsed(doublingFile(40, "\"")), std::nullopt);
}

TEST(ParseBudget, ALargeFileMayRepeatItsValues) {
  // 2 << 20 is 2 MiB. Copying it three times makes 6 MiB, well under the size of the file squared,
  // so it loads; at(1) is COPY because BIG is defined first.
  std::string big(2 << 20, 'v');
  std::string file = "BIG='" + big + "'\nCOPY=$BIG$BIG$BIG\n";
  auto defs = parsed(file);
  ASSERT_TRUE(defs.has_value());
  EXPECT_EQ(defs->at(1).value.size(), 3 * big.size());
}

}  // namespace
