/*
 * Builds an ExampleTable from line-oriented text files under EXAMPLES_DIR. One TableReader reads
 * common.txt and then the named file, so texts stored by "let" in the first file remain usable in
 * the second. Each line opens with a key word: home, link and static add fixture entries, let
 * stores a named text, and send starts an example that later answer, output and log lines extend.
 * Values pass through expand and then unescape, and any problem throws std::runtime_error prefixed
 * with the file and line number.
 */
#include "example_table.h"

#include <fstream>
#include <map>
#include <stdexcept>
#include <string_view>

namespace testing_support {

namespace {

class TableReader {
 public:
  explicit TableReader(ExampleTable& table) : table_(table) {}

  // Both files go through the same reader, so texts_ and the examples accumulate across calls.
  void read(const std::string& name) {
    const std::string path = std::string(EXAMPLES_DIR) + "/" + name;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      // Set before readLine so that fail can prefix every message with file:line. getline removes
      // only '\n', so a '\r' at the end of a line stays in it.
      where_ = name + ":" + std::to_string(number);
      readLine(line);
    }
  }

 private:
  [[noreturn]] void fail(const std::string& what) const { throw std::runtime_error(where_ + ": " + what); }

  // The next word of `rest`, up to a blank, taken off it.
  static std::string_view word(std::string_view& rest) {
    // Splits at a single space: two spaces in a row yield an empty word, and with no space the
    // whole rest is the word and rest becomes empty.
    const size_t blank = rest.find(' ');
    const std::string_view w = rest.substr(0, blank);
    rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
    return w;
  }

  void readLine(std::string_view line) {
    if (line.empty() || line.starts_with('#')) return;
    std::string_view rest = line;
    const std::string_view key = word(rest);
    if (key == "home" || key == "link" || key == "static") {
      // A fixture name is unescaped but not expanded, while its bytes go through both steps via
      // value.
      const std::string name = unescape(word(rest));
      const auto kind = key == "home"   ? FixtureEntry::Kind::kHomeFile
                        : key == "link" ? FixtureEntry::Kind::kHomeLink
                                        : FixtureEntry::Kind::kStaticFile;
      table_.fixture.push_back({kind, name, value(rest)});
    } else if (key == "let") {
      const std::string name(word(rest));
      // Stored expanded but still escaped, so escapes are decoded only once, when a value that
      // uses the text is read. A later let with the same name replaces the earlier one.
      texts_[name] = expand(rest);
    } else if (key == "send") {
      table_.examples.push_back({.where = where_, .request = value(rest), .answer = "", .output = "", .log = {}});
    } else if (table_.examples.empty()) {
      fail("\"" + std::string(key) + "\" before the first \"send\"");
    } else if (key == "answer") {
      // Successive answer and output lines are appended, so one example's text may span several
      // lines.
      table_.examples.back().answer += value(rest);
    } else if (key == "output") {
      table_.examples.back().output += value(rest);
    } else if (key == "log") {
      table_.examples.back().log.push_back(value(rest));
    } else {
      fail("unknown line \"" + std::string(key) + "\"");
    }
  }

  // The bytes a value stands for: each "{NAME}" replaced by its text, then
  // the escapes \r \n \t \0 \\ and \xHH.
  std::string value(std::string_view text) const { return unescape(expand(text)); }

  std::string expand(std::string_view text) const {
    std::string expanded;
    for (size_t i = 0; i < text.size();) {
      // A '{' with no later '}' is copied as is. Text between braces that is empty or holds
      // anything but uppercase letters, digits or '_' also stays literal, e.g. "{a}".
      const size_t end = text[i] == '{' ? text.find('}', i) : std::string_view::npos;
      if (end != std::string_view::npos) {
        const std::string name(text.substr(i + 1, end - i - 1));
        if (!name.empty() && name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") == std::string::npos) {
          const auto found = texts_.find(name);
          // A well-formed name with no stored text fails rather than staying literal.
          if (found == texts_.end()) fail("no text named " + name);
          expanded += found->second;
          i = end + 1;
          continue;
        }
      }
      expanded += text[i++];
    }
    return expanded;
  }

  std::string unescape(std::string_view text) const {
    std::string bytes;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '\\') {
        bytes += text[i];
        continue;
      }
      if (++i == text.size()) fail("a value ends in a backslash");
      switch (text[i]) {
        case 'r':
          bytes += '\r';
          break;
        case 'n':
          bytes += '\n';
          break;
        case 't':
          bytes += '\t';
          break;
        case '0':
          bytes += '\0';
          break;
        case '\\':
          bytes += '\\';
          break;
        case 'x': {
          // substr stops at the end of text, so fewer than two remaining characters give a short
          // string and fail. Two hex digits convert to 0 through 255.
          const std::string hex(text.substr(i + 1, 2));
          if (hex.size() != 2 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            fail("\\x needs two hexadecimal digits");
          bytes += static_cast<char>(std::stoi(hex, nullptr, 16));
          i += 2;
          break;
        }
        default:
          fail(std::string("unknown escape \\") + text[i]);
      }
    }
    return bytes;
  }

  ExampleTable& table_;
  std::map<std::string, std::string> texts_;  // escaped, as written
  std::string where_;
};

}  // namespace

ExampleTable loadExampleTable(const std::string& name) {
  ExampleTable table;
  TableReader reader(table);
  // common.txt must come first so its texts and fixture entries precede the named file's.
  reader.read("common.txt");
  reader.read(name + ".txt");
  return table;
}

}  // namespace testing_support
