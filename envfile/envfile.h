// The `.env` file: operator-written NAME=value definitions that are added to
// the process environment at start-up. parse() turns the file's bytes into
// definitions and touches nothing; loadEnvFile() reads the file, parses it
// and sets the variables the process does not already have, all or nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace envfile {

struct Definition {
  std::string name;
  std::string value;

  bool operator==(const Definition&) const = default;
};

// The file's definitions, one per name, in the order the names first appear;
// a name defined again carries its last value. Statements with an empty name
// are left out, since they can never be set. A failure says where the
// content does not parse, and leaves `definitions` empty.
base::Status parse(std::string_view content, std::vector<Definition>& definitions);

// Reads and parses the file at `path` (symbolic links followed), then sets
// each defined variable whose name the process environment lacks; a
// variable that is already there keeps its value, even an empty one. A
// definition the environment cannot hold (a value with a NUL byte) is
// skipped. Fails, having set nothing, when the file cannot be opened or read
// or does not parse. A device that reads as empty (/dev/null) is an empty
// file; named pipes and other devices fail, as their reads may never end.
base::Status loadEnvFile(const std::string& path = ".env");

}  // namespace envfile
