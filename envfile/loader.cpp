#include "envfile/envfile.h"
#include "envfile/platform.h"

namespace envfile {

bool loadEnvFile(const std::string& path) {
  const std::optional<std::string> content = platform::readWholeFile(path);
  if (!content) return false;
  const std::optional<std::vector<Definition>> definitions = parse(*content);
  if (!definitions) return false;

  // Taken once, before anything is set: the process's own variables win.
  const std::unordered_set<std::string> present = platform::environmentNames();
  for (const Definition& definition : *definitions) {
    if (present.contains(definition.name)) continue;
    // A definition the environment cannot hold is skipped; the rest still load.
    platform::setVariable(definition.name, definition.value);
  }
  return true;
}

}  // namespace envfile
