#include "envfile/envfile.h"
#include "envfile/platform.h"

namespace envfile {

base::Status loadEnvFile(const std::string& path) {
  base::Bytes content;
  if (base::Status read = platform::readFile(path, content); !read.ok()) return read;
  std::vector<Definition> definitions;
  if (base::Status parsed = parse(content.view(), definitions); !parsed.ok()) return parsed;

  // Taken once, before anything is set: the process's own variables win.
  const std::unordered_set<std::string> present = platform::environmentNames();
  for (const Definition& definition : definitions) {
    if (present.contains(definition.name)) continue;
    // A definition the environment cannot hold is skipped; the rest still load.
    platform::setVariable(definition.name, definition.value);
  }
  return {};
}

}  // namespace envfile
