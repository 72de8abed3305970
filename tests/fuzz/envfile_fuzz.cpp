// envfile::parse on arbitrary bytes.
//
// Invariants: parsing is repeatable; the definitions have non-empty,
// distinct names; their values together take no more than a mebibyte plus
// the square of the content's length (references may repeat earlier values,
// but must not compound into a blow-up that doubles with every line); and
// definitions written back as NAME='value' lines parse
// to the same definitions (for the names and values that form can hold).
#include <set>
#include <string>
#include <string_view>

#include "envfile/envfile.h"
#include "fuzz_check.h"

namespace {

bool plainName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.'))
      return false;
  return true;
}

// Whether 'value' reads back as written: no quote ends it early, no
// backslash escapes the closing quote, and no CR LF pair is joined.
bool singleQuotable(std::string_view value) {
  return value.find('\'') == std::string_view::npos && !value.ends_with('\\') &&
         value.find("\r\n") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(fuzz::bytes(data, size));
  std::vector<envfile::Definition> parsed, again;
  const base::Status status = envfile::parse(input, parsed);
  FUZZ_CHECK(envfile::parse(input, again).message() == status.message() && again == parsed);
  if (!status.ok()) {
    FUZZ_CHECK(!status.message().empty() && parsed.empty());
    return 0;
  }
  const std::vector<envfile::Definition>* defs = &parsed;

  size_t total = 0;
  for (const envfile::Definition& d : *defs) total += d.value.size();
  FUZZ_CHECK(total <= (size_t{1} << 20) + size * size);

  std::set<std::string> names;
  std::vector<envfile::Definition> writable;
  std::string written;
  for (const envfile::Definition& d : *defs) {
    FUZZ_CHECK(!d.name.empty());
    FUZZ_CHECK(names.insert(d.name).second);
    if (!plainName(d.name) || !singleQuotable(d.value)) continue;
    writable.push_back(d);
    written += d.name + "='" + d.value + "'\n";
  }
  std::vector<envfile::Definition> reread;
  FUZZ_CHECK(envfile::parse(written, reread).ok());
  FUZZ_CHECK(reread == writable);
  return 0;
}
