#include "serverlog/output_line.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace serverlog {

void outputLine(std::initializer_list<std::string_view> operands) {
  std::string line;
  size_t size = operands.size();
  for (std::string_view op : operands) size += op.size();
  line.reserve(size);
  bool first = true;
  for (std::string_view op : operands) {
    if (!first) line += ' ';
    first = false;
    line += op;
  }
  line += '\n';

  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the answer does not depend on this line reaching its reader
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace serverlog
