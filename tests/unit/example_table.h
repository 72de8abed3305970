// The tables of HTTP examples in tests/examples, which this suite and the
// black-box suite both play against the service: the files each table
// needs, and for each request the whole answer, the lines on standard output
// and the server-log entries. tests/examples/README.md describes the format;
// tests/blackbox/service.py reads the same files.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

struct FixtureEntry {
  enum class Kind { kHomeFile, kHomeLink, kStaticFile };
  Kind kind;
  std::string name;   // relative to its root
  std::string bytes;  // the file's bytes, or the link's target
};

struct Example {
  std::string where;             // "<file>:<line>" of its request
  std::string request;           // sent on a new connection
  std::string answer;            // "<date>" stands for the Date value
  std::string output;            // "<home>" stands for the home root
  std::vector<std::string> log;  // "[Level] message" at warn and above; "<static>" stands for the static root
};

struct ExampleTable {
  std::vector<FixtureEntry> fixture;
  std::vector<Example> examples;
};

// Reads common.txt (the roots' files and the shared texts), then
// `<name>.txt`, from the examples folder. Throws std::runtime_error naming
// the file and line of anything it cannot read.
ExampleTable loadExampleTable(const std::string& name);

}  // namespace testing_support
