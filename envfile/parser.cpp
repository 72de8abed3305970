// Statement by statement over the whole content: skip white space and
// comments, take a name up to "=" or ":", then a quoted or unquoted value.
#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>

#include "envfile/envfile.h"
#include "envfile/expand.h"
#include "envfile/text.h"

namespace envfile {
namespace {

// Bytes allowed in a name, each judged alone: ASCII letters and digits, "."
// and "_", and the letters and digits of ISO 8859-1.
bool isNameByte(unsigned char b) {
  return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '.' || b == '_' ||
         b == 0xAA || b == 0xB2 || b == 0xB3 || b == 0xB5 || b == 0xB9 || b == 0xBA || (b >= 0xBC && b <= 0xBE) ||
         (b >= 0xC0 && b <= 0xD6) || (b >= 0xD8 && b <= 0xF6) || b >= 0xF8;
}

// Blanks as single bytes; they may sit inside a name.
bool isBlankByte(unsigned char b) {
  return b == 0x09 || b == 0x0B || b == 0x0C || b == 0x0D || b == 0x20 || b == 0x85 || b == 0xA0;
}

std::string joinCrLf(std::string_view content) {
  std::string out;
  out.reserve(content.size());
  for (std::size_t i = 0; i < content.size(); ++i) {
    if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') continue;
    out += content[i];
  }
  return out;
}

// Where the comment of an unquoted value starts: its last "#" right after a
// blank. A "#" anywhere else is part of the value.
std::size_t commentStart(std::string_view value) {
  std::size_t start = value.size();
  bool afterBlank = false;
  for (std::size_t at = 0; at < value.size();) {
    const Char c = charAt(value, at);
    if (c.code == '#' && afterBlank) start = at;
    afterBlank = isBlank(c.code);
    at += c.size;
  }
  return start;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text), budget_(valueBudget(text.size())) {}

  base::Status run(std::vector<Definition>& definitions) {
    for (;;) {
      at_ = skipWhiteSpace(text_, at_);
      if (at_ == text_.size()) break;
      if (text_[at_] == '#') {
        at_ = text_.find('\n', at_);
        if (at_ == std::string_view::npos) break;
        continue;
      }
      if (!statement()) return std::move(failure_);
    }
    definitions = std::move(definitions_);
    return {};
  }

 private:
  enum class Name { kFound, kNoSeparator, kInvalid };

  static std::size_t valueBudget(std::size_t size) {
    constexpr std::size_t kFree = std::size_t{1} << 20;
    const std::size_t max = std::numeric_limits<std::size_t>::max();
    if (size != 0 && size > (max - kFree) / size) return max;
    return kFree + size * size;
  }

  bool statement() {
    if (text_.substr(at_).starts_with("export")) {
      const std::size_t after = at_ + 6;
      if (after < text_.size() && isBlank(charAt(text_, after).code)) {
        at_ = skipBlanks(text_, after);
        if (at_ == text_.size()) return fail("\"export\" with no definition after it");
      }
    }

    std::string_view name;
    switch (readName(name)) {
      case Name::kInvalid:
        return fail("a name holds a byte that names may not hold");
      case Name::kNoSeparator:
        // Only the last statement can get here; its text is read as a value
        // that has no name, so it is never set.
        return readUnquoted().has_value();
      case Name::kFound:
        break;
    }

    at_ = skipBlanks(text_, at_);
    std::optional<std::string> value;
    if (at_ < text_.size() && (text_[at_] == '"' || text_[at_] == '\'')) {
      value = readQuoted(text_[at_]);
    } else {
      value = readUnquoted();
    }
    if (!value) return false;
    define(name, std::move(*value));
    return true;
  }

  // Notes why the content does not parse, with the line where it stopped.
  bool fail(std::string_view why) {
    const size_t line = 1 + static_cast<size_t>(std::count(text_.begin(), text_.begin() + at_, '\n'));
    failure_ = base::Status::Invalid("line " + std::to_string(line) + ": " + std::string(why));
    return false;
  }

  // The name runs up to the first "=" or ":"; the byte after it is where the
  // value starts.
  Name readName(std::string_view& name) {
    for (std::size_t end = at_; end < text_.size(); ++end) {
      const auto b = static_cast<unsigned char>(text_[end]);
      if (b == '=' || b == ':') {
        name = trimTrailingWhiteSpace(text_.substr(at_, end - at_));
        at_ = end + 1;
        return Name::kFound;
      }
      if (!isNameByte(b) && !isBlankByte(b)) return Name::kInvalid;
    }
    return Name::kNoSeparator;
  }

  // A quoted value may span lines. Only the byte right before a quote decides
  // whether it is escaped.
  std::optional<std::string> readQuoted(char quote) {
    const std::size_t open = at_;
    std::size_t close = open + 1;
    while (close < text_.size() && !(text_[close] == quote && text_[close - 1] != '\\')) ++close;
    if (close == text_.size()) {
      fail("a quoted value has no closing quote");
      return std::nullopt;
    }
    at_ = close + 1;

    std::string_view inner = text_.substr(open + 1, close - open - 1);
    // An escaped quote at the very end loses the quote and keeps its backslash.
    if (inner.ends_with(quote)) inner.remove_suffix(1);
    if (quote == '\'') return spend(std::string(inner));
    return expanded(unescapeDoubleQuoted(inner));
  }

  // An unquoted value ends at the line's LF or CR, which starts the next
  // statement.
  std::optional<std::string> readUnquoted() {
    std::size_t end = text_.find_first_of("\n\r", at_);
    if (end == std::string_view::npos) end = text_.size();
    std::string_view raw = text_.substr(at_, end - at_);
    at_ = end;
    raw = trimBlanks(raw.substr(0, commentStart(raw)));
    return expanded(replaceInvalidUtf8(raw));
  }

  // References can copy earlier values, and values that refer to
  // themselves can double with every line: the values of a file together
  // may take a mebibyte more than the square of the file's size, and a file
  // that would take more does not load.
  std::optional<std::string> spend(std::string value) {
    if (value.size() > budget_) {
      failure_ = base::Status::TooLarge("the values take more room than a file of this size may take");
      return std::nullopt;
    }
    budget_ -= value.size();
    return value;
  }

  // A value with its references replaced, within the budget.
  std::optional<std::string> expanded(std::string_view text) {
    std::string value;
    if (base::Status s = expandReferences(text, lookup(), budget_, value); !s.ok()) {
      failure_ = std::move(s);
      return std::nullopt;
    }
    return spend(std::move(value));
  }

  // References see the definitions made so far, never the process
  // environment.
  Lookup lookup() const {
    return [this](std::string_view name) -> std::string_view {
      const auto it = index_.find(std::string(name));
      return it == index_.end() ? std::string_view() : definitions_[it->second].value;
    };
  }

  void define(std::string_view name, std::string value) {
    if (name.empty()) return;
    const auto [it, added] = index_.try_emplace(std::string(name), definitions_.size());
    if (added) {
      definitions_.push_back({std::string(name), std::move(value)});
    } else {
      definitions_[it->second].value = std::move(value);
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::size_t budget_;
  std::vector<Definition> definitions_;
  std::unordered_map<std::string, std::size_t> index_;
  base::Status failure_;
};

}  // namespace

base::Status parse(std::string_view content, std::vector<Definition>& definitions) {
  definitions.clear();
  // CR LF counts as one line end everywhere, even inside quoted values.
  const std::string text = joinCrLf(content);
  return Parser(text).run(definitions);
}

}  // namespace envfile
