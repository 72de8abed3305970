/*
 * Joins the operands into one newline-ended line for standard output.
 */
#include "serverlog/output_line.h"

#include <string>

#include "serverlog/output.h"

namespace serverlog {

void outputLine(std::initializer_list<std::string_view> operands) {
  std::string line;
  // One byte per operand covers the separators and the newline: operands of sizes 1, 2 and 3
  // reserve 9.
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

  writeLine(Stream::kOutput, std::move(line));
}

}  // namespace serverlog
