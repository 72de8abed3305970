// The few operating-system calls that loading the file needs, kept thin so
// that the loading logic around them stays plain.
#pragma once

#include <string>
#include <unordered_set>

namespace envfile::platform {

// The names in the process environment: each entry up to its first "=".
std::unordered_set<std::string> environmentNames();

// Sets one variable, replacing any value. Refuses, setting nothing, what the
// environment cannot hold: an empty name, a name with "=" or a NUL byte, or
// a value with a NUL byte (the C interface would silently cut it short).
bool setVariable(const std::string& name, const std::string& value);

}  // namespace envfile::platform
