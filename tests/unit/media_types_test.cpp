// Media types by file name: extension, lower-casing, the built-in table, the
// readers of the host's globs2 and mime.types files and their precedence.

#include "staticfiles/media_types.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "staticfiles/host_media_types.h"
#include "staticfiles/lower_case.h"
#include "staticfiles/media_type_table.h"

namespace staticfiles {
namespace {

using Type = std::optional<std::string>;
// An empty optional: the name gives no type. An entry set to the empty string looks up the same
// way, as the .Empty rows show.
constexpr auto kSniff = std::nullopt;

struct PathCase {
  std::string path;
  Type expected;
};

void expectTypes(const MediaTypeTable& table, const std::vector<PathCase>& cases) {
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(typeByExtension(path, table), expected) << "path " << path;
  }
}

MediaTypeTable builtInWithGlobs(std::string_view text) {
  MediaTypeTable table = MediaTypeTable::builtIn();
  readGlobs2(text, table);
  return table;
}

MediaTypeTable builtInWithMimeTypes(std::string_view text) {
  MediaTypeTable table = MediaTypeTable::builtIn();
  readMimeTypes(text, table);
  return table;
}

// The extension comes from the base name only and keeps its dot: a dot in a directory counts for
// nothing, a leading-dot name is all extension, a trailing dot gives ".".
TEST(ExtensionOf, TakesTheLastDotOfTheBaseName) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/web/viewer.html", ".html"}, {"/a/archive.tar.gz", ".gz"}, {"/.htaccess", ".htaccess"}, {"/LICENSE", ""},
      {"/dir.d/README", ""},         {"/a/trailing.", "."},        {"name.css", ".css"},        {"", ""},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(extensionOf(path), expected) << path;
}

// Folding works on UTF-8 and may change the byte length, as the three-byte sign that becomes one
// ASCII k shows; undecodable bytes are copied while letters around them still fold.
TEST(ToLowerCase, FoldsAsciiAndUnicodeAndKeepsInvalidBytes) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {".JS", ".js"},
      {".Tar-GZ_1", ".tar-gz_1"},
      {".\xC3\x84PK", ".\xC3\xA4pk"},              // Ä -> ä, and the ASCII letters with it
      {".\xCE\x91\xCE\xA9", ".\xCE\xB1\xCF\x89"},  // Greek capitals
      {".\xE2\x84\xAA", ".k"},                     // KELVIN SIGN lower-cases to ASCII k
      {".\xF0\x90\x90\x80", ".\xF0\x90\x90\xA8"},  // a capital outside the BMP (Deseret)
      {".\xFFX\xC3", ".\xFFx\xC3"},                // stray and truncated bytes stay
      {".\xC0\x81Z", ".\xC0\x81z"},                // an overlong form is not decoded
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(toLowerCase(text), expected) << text;
}

// Lookups fold the extension, so upper- and mixed-case names find lower-case built-in entries; a
// name without a dot, even one spelled like an extension, has none.
TEST(MediaTypeTable, BuiltInEntriesAreFoundInAnyCase) {
  expectTypes(MediaTypeTable::builtIn(), {
                                             {"/web/viewer.html", "text/html; charset=utf-8"},
                                             {"/APP.JS", "text/javascript; charset=utf-8"},
                                             {"/x.Mjs", "text/javascript; charset=utf-8"},
                                             {"/doc.PDF", "application/pdf"},
                                             {"/pic.WebP", "image/webp"},
                                             {"/a.wasm", "application/wasm"},
                                             {"/notes.txt", kSniff},
                                             {"/LICENSE", kSniff},
                                             {"/html", kSniff},
                                         });
}

// A lookup tries the extension as written, then its folded form, and set() also claims the folded
// form, a later set taking it over. So ".Js" has no exact entry and its folded ".js" was last
// claimed by ".JS", giving x-upper, while ".js" keeps its exact built-in entry.
TEST(MediaTypeTable, ExactEntryWinsAndLaterEntryOwnsTheLowerCaseForm) {
  MediaTypeTable table = MediaTypeTable::builtIn();
  table.set(".JS", "application/x-upper");
  table.set(".\xC3\x84PK", "application/x-umlaut");
  table.set(".Empty", "");
  expectTypes(table, {
                         {"/a.js", "text/javascript; charset=utf-8"},
                         {"/a.JS", "application/x-upper"},
                         {"/a.Js", "application/x-upper"},
                         {"/a.\xC3\xA4Pk", "application/x-umlaut"},
                         {"/a.Empty", kSniff},
                         {"/a.EMPTY", kSniff},
                     });
  // contains() asks about the exact key only: ".jS" is absent though its folded form is present.
  EXPECT_TRUE(table.contains(".JS"));
  EXPECT_FALSE(table.contains(".jS"));
}

// nullopt skips the line; an empty string enters the extension with no type. A type written with
// lower-case "text/" is lower-cased and gets the UTF-8 charset when it has no parameters, a bare
// trailing semicolon counting as none; a charset it has is kept, in any case; other parameters
// alone, or an empty charset, give the empty string. A value is a token or a closed quoted string,
// with spaces allowed only after a semicolon or inside quotes.
TEST(HostEntryType, ChecksTheSyntaxAndGivesTextACharset) {
  const std::vector<std::pair<std::string, Type>> cases{
      {"application/x-foo", "application/x-foo"},
      {"image/svg+xml", "image/svg+xml"},
      {"application/json; a=\"b c\"", "application/json; a=\"b c\""},
      {"text/plain", "text/plain; charset=utf-8"},
      {"text/X-Foo", "text/x-foo; charset=utf-8"},
      {"text/plain;", "text/plain; charset=utf-8"},  // an empty parameter is no parameter
      {"text/plain; charset=latin1", "text/plain; charset=latin1"},
      {"text/plain;CHARSET=\"utf-16\"", "text/plain;CHARSET=\"utf-16\""},
      {"text/plain; format=flowed", ""},  // encoding unknown: sniff
      {"text/plain; charset=\"\"", ""},
      {"TEXT/PLAIN", "TEXT/PLAIN"},  // only "text/" as written gets a charset
      // Not media types: skipped.
      {"", std::nullopt},
      {"text", std::nullopt},
      {"text/", std::nullopt},
      {"/plain", std::nullopt},
      {"text/pl ain", std::nullopt},
      {"text/plain ", std::nullopt},
      {" text/plain", std::nullopt},
      {"text/plain/x", std::nullopt},
      {"text/plain; a", std::nullopt},
      {"text/plain; a=", std::nullopt},
      {"text/plain; a = b", std::nullopt},
      {"text/plain; a=\"open", std::nullopt},
      {"text/plain; a=b c", std::nullopt},
      {"text/(plain)", std::nullopt},
  };
  for (const auto& [type, expected] : cases) EXPECT_EQ(hostEntryType(type), expected) << "type " << type;
}

// globs2 lines are weight:type:glob with an optional flags field; only *.ext globs with no
// wildcard after the dot are entered, while comment lines, an empty weight, a missing glob, bad
// types and names like README are skipped, and a CR before the line feed is dropped.
TEST(ReadGlobs2, EntersPlainExtensionGlobsWithoutReplacing) {
  const MediaTypeTable table = builtInWithGlobs(
      "# This file was automatically generated\n"
      "50:application/x-one:*.one\n"
      "40:application/x-later:*.one\n"
      "80:application/x-script:*.js\n"
      "50:application/x-upper:*.JS:cs\n"
      "50:text/x-python:*.py\n"
      "50:text/x-para; a=b:*.para\n"
      "40:application/x-para:*.para\n"
      "60:application/x-sharedlib:*.so.[0-9]*\n"
      "50:application/x-q:*.q?\n"
      "50:application/x-star:*.a*b\n"
      "50:application/x-readme:README\n"
      "50:application/x-dot:*.\n"
      "50:bad type:*.bad\n"
      ":application/x-nofirst:*.nofirst\n"
      "#50:application/x-hash:*.hash\n"
      "50:application/x-twofields\n"
      "50:application/x-crlf:*.crlf\r\n"
      "50:application/x-last:*.last");
  // An extension already present keeps its entry: .one keeps the first line's type and .js stays
  // built-in despite weight 80. The cs line enters ".JS" and claims the folded ".js", so ".jS"
  // finds x-upper. The .para type has a parameter but no charset, so it enters an empty type the
  // later .para line cannot replace.
  expectTypes(table, {
                         {"/a.one", "application/x-one"},
                         {"/a.js", "text/javascript; charset=utf-8"},
                         {"/a.JS", "application/x-upper"},
                         {"/a.jS", "application/x-upper"},
                         {"/a.py", "text/x-python; charset=utf-8"},
                         {"/a.para", kSniff},
                         {"/a.so.1", kSniff},
                         {"/a.so", kSniff},
                         {"/a.q", kSniff},
                         {"/README", kSniff},
                         {"/a.bad", kSniff},
                         {"/a.nofirst", kSniff},
                         {"/a.hash", kSniff},
                         {"/a.crlf", "application/x-crlf"},
                         {"/a.last", "application/x-last"},
                     });
}

// mime.types lines are a type then extensions, split on spaces, tabs, vertical tabs and form
// feeds, leading blanks allowed. A # starts a comment only at the start of a word: "# cc" drops
// cc, "a#b" is an extension.
TEST(ReadMimeTypes, EntersEveryExtensionAndReplaces) {
  const MediaTypeTable table = builtInWithMimeTypes(
      "# comment line js\n"
      "application/javascript\t\t\tjs mjs\n"
      "text/x-c   c h # cc\n"
      "application/x-lone\n"
      "   application/x-indented ind\n"
      "application/x-many\tt1\v t2\f\n"
      "bad/type/x bad\n"
      "text/x-first later\n"
      "application/x-later later\n"
      "application/x-crlf crlf\r\n"
      "#application/x-commented cm\n"
      "application/x-hash a#b\n"
      "application/x-upper JSON");
  // Later lines replace earlier ones and built-in entries: "later" ends as x-later, .js as
  // application/javascript. "JSON" claims the folded ".json" only for names without an exact
  // entry, so ".Json" gives x-upper while ".json" keeps its built-in type.
  expectTypes(table, {
                         {"/a.js", "application/javascript"},
                         {"/a.mjs", "application/javascript"},
                         {"/a.c", "text/x-c; charset=utf-8"},
                         {"/a.h", "text/x-c; charset=utf-8"},
                         {"/a.cc", kSniff},
                         {"/a.ind", "application/x-indented"},
                         {"/a.t1", "application/x-many"},
                         {"/a.t2", "application/x-many"},
                         {"/a.bad", kSniff},
                         {"/a.later", "application/x-later"},
                         {"/a.crlf", "application/x-crlf"},
                         {"/a.cm", kSniff},
                         {"/a.a#b", "application/x-hash"},
                         {"/a.JSON", "application/x-upper"},
                         {"/a.Json", "application/x-upper"},
                         {"/a.json", "application/json"},
                     });
}

// Host files kept in memory; remembers which paths were asked for.
struct FakeHost {
  std::map<std::string, std::string> files;
  std::vector<std::string> asked;

  // The reader captures this, so the FakeHost must outlive it; an unknown path fails like an open
  // that found no file.
  base::TextFileReader reader() {
    return [this](const std::string& path, std::string& text) -> base::Status {
      asked.push_back(path);
      const auto it = files.find(path);
      if (it == files.end()) return base::Status::PathError("open", path, ENOENT);
      text = it->second;
      return {};
    };
  }
};

// The first list holds the globs2 candidates, the second the mime.types candidates, each tried in
// the order given.
const HostMediaTypeFiles kFiles{{"/g1", "/g2"}, {"/m1", "/m2", "/m3"}};

TEST(LoadMediaTypeTable, FirstGlobFileThatOpensIsTheOnlyFileRead) {
  FakeHost host{
      {{"/g2", "50:application/x-glob:*.glob\n50:application/x-js:*.js\n"}, {"/m1", "application/x-mime glob mime\n"}},
      {}};
  const MediaTypeTable table = loadMediaTypeTable(kFiles, host.reader());
  EXPECT_EQ(host.asked, (std::vector<std::string>{"/g1", "/g2"}));
  expectTypes(table,
              {{"/a.glob", "application/x-glob"}, {"/a.js", "text/javascript; charset=utf-8"}, {"/a.mime", kSniff}});
}

// A file that opens counts even with no lines: the search stops at /g1 and only the built-in table
// remains.
TEST(LoadMediaTypeTable, AnEmptyGlobFileStillStopsTheSearch) {
  FakeHost host{{{"/g1", ""}, {"/g2", "50:application/x-glob:*.glob\n"}}, {}};
  const MediaTypeTable table = loadMediaTypeTable(kFiles, host.reader());
  EXPECT_EQ(host.asked, (std::vector<std::string>{"/g1"}));
  expectTypes(table, {{"/a.glob", kSniff}, {"/a.html", "text/html; charset=utf-8"}});
}

// With no glob file open, every mime.types file is tried in order, a missing one passed over, a
// later one replacing earlier entries: .both ends with /m3's type, .one keeps /m1's.
TEST(LoadMediaTypeTable, WithoutGlobFilesEveryMimeTypesFileIsReadLaterWinning) {
  FakeHost host{
      {{"/m1", "application/javascript js\napplication/x-first both one\n"}, {"/m3", "application/x-third both\n"}},
      {}};
  const MediaTypeTable table = loadMediaTypeTable(kFiles, host.reader());
  EXPECT_EQ(host.asked, (std::vector<std::string>{"/g1", "/g2", "/m1", "/m2", "/m3"}));
  expectTypes(table, {{"/APP.JS", "application/javascript"},
                      {"/a.one", "application/x-first"},
                      {"/a.both", "application/x-third"},
                      {"/a.css", "text/css; charset=utf-8"}});
}

// With nothing readable the built-in table comes back unchanged.
TEST(LoadMediaTypeTable, NoHostFilesLeavesTheBuiltInTable) {
  FakeHost host;
  expectTypes(loadMediaTypeTable(kFiles, host.reader()), {{"/a.png", "image/png"}, {"/a.txt", kSniff}});
}

class MediaTypeFiles : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX in place, hence data(); each test gets its own directory, which
  // TearDown removes with its contents.
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "media-types-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& text) {
    const std::string path = (dir_ / name).string();
    std::ofstream{path, std::ios::binary} << text;
    return path;
  }

  std::filesystem::path dir_;
};

// A missing file is an error whose message names the operation and path, an empty file a success;
// the out text is replaced, not appended to, as the cleared "left over" shows.
TEST_F(MediaTypeFiles, HostFilesTellMissingFromEmpty) {
  std::string text = "left over";
  EXPECT_EQ(base::readTextFile((dir_ / "missing").string(), text).message(),
            "open " + (dir_ / "missing").string() + ": no such file or directory");
  EXPECT_TRUE(base::readTextFile(write("empty", ""), text).ok());
  EXPECT_EQ(text, "");
  const std::string big(40000, 'x');  // longer than one read
  EXPECT_TRUE(base::readTextFile(write("big", big + "\n"), text).ok());
  EXPECT_EQ(text, big + "\n");
  // A directory or a pipe opens but is not read: it counts as opened, with no lines.
  EXPECT_TRUE(base::readTextFile(dir_.string(), text).ok());
  EXPECT_EQ(text, "");
  const std::string pipe = (dir_ / "pipe").string();
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_TRUE(base::readTextFile(pipe, text).ok());
  EXPECT_EQ(text, "");
}

// Without a reader argument the files come from disk; the missing first glob file is passed over
// and the second one opened.
TEST_F(MediaTypeFiles, LoadsFromFilesOnDisk) {
  const std::string globs = write("globs2", "50:application/x-disk:*.disk\n");
  const HostMediaTypeFiles files{{(dir_ / "none").string(), globs}, {}};
  expectTypes(loadMediaTypeTable(files), {{"/a.disk", "application/x-disk"}});
}

// Without a table argument the lookup uses a table held for the process.
TEST(TypeByExtension, ProcessTableTypesByName) {
  EXPECT_EQ(typeByExtension("/web/viewer.html"), "text/html; charset=utf-8");
  EXPECT_EQ(typeByExtension("/LICENSE"), std::nullopt);
}

}  // namespace
}  // namespace staticfiles
