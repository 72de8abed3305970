// The few operating-system calls that loading the file needs, kept thin so
// that the loading logic around them stays plain.
#pragma once

#include <string>
#include <unordered_set>

#include "base/file.h"
#include "base/status.h"

namespace envfile::platform {

// Reads the file at `path` whole, as base::readFile does, with one more kind
// of file taken: a character device that reads as empty at once (/dev/null)
// is an empty file. Named pipes and every other device are still refused, as
// a read of them may wait or never end.
base::Status readFile(const std::string& path, base::Bytes& content);

// The names in the process environment: each entry up to its first "=".
std::unordered_set<std::string> environmentNames();

// Sets one variable, replacing any value. Refuses, setting nothing, what the
// environment cannot hold: an empty name, a name with "=" or a NUL byte, or
// a value with a NUL byte (the C interface would silently cut it short).
bool setVariable(const std::string& name, const std::string& value);

}  // namespace envfile::platform
