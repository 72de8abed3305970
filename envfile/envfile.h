// The `.env` file: operator-written NAME=value definitions that are added to
// the process environment at start-up. parse() turns the file's bytes into
// definitions and touches nothing; loadEnvFile() reads the file, parses it
// and sets the variables the process does not already have, all or nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace envfile {

struct Definition {
  std::string name;
  std::string value;

  bool operator==(const Definition&) const = default;
};

// The file's definitions, one per name, in the order the names first appear;
// a name defined again carries its last value. Statements with an empty name
// are left out, since they can never be set. nullopt when the content does
// not parse.
std::optional<std::vector<Definition>> parse(std::string_view content);

// Reads and parses the file at `path` (symbolic links followed), then sets
// each defined variable whose name the process environment lacks; a
// variable that is already there keeps its value, even an empty one. A
// definition the environment cannot hold (a value with a NUL byte) is
// skipped. Returns false, having set nothing, when the file cannot be opened
// or read or does not parse.
bool loadEnvFile(const std::string& path = ".env");

}  // namespace envfile
