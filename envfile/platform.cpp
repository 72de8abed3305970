#include "envfile/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "base/unique_fd.h"

namespace envfile::platform {
namespace {

// Looks without waiting: a device that has a byte at once, or none yet (a
// terminal), is not empty.
bool isEmptyDevice(const std::string& path) {
  const base::UniqueFd fd = base::openFile(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  char byte;
  ssize_t n;
  do {
    n = ::read(fd.get(), &byte, 1);
  } while (n < 0 && errno == EINTR);
  return n == 0;
}

}  // namespace

base::Status readFile(const std::string& path, base::Bytes& content) {
  base::Status read = base::readFile(path, content);
  // base::readFile refuses every device at the open, as "no such device".
  if (read.ok() || read.errorNumber() != ENXIO || !isEmptyDevice(path)) return read;
  content = {};
  return {};
}

std::unordered_set<std::string> environmentNames() {
  std::unordered_set<std::string> names;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    names.emplace(text.substr(0, text.find('=')));
  }
  return names;
}

bool setVariable(const std::string& name, const std::string& value) {
  if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos ||
      value.find('\0') != std::string::npos) {
    return false;
  }
  return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

}  // namespace envfile::platform
