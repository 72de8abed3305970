// Lines on standard output: the operands separated by one blank, a newline
// after the last, each line whole (output.h), so lines of concurrent requests
// never mix. Bytes go out unchanged (NULs included).
#pragma once

#include <initializer_list>
#include <string_view>

namespace serverlog {

void outputLine(std::initializer_list<std::string_view> operands);

}  // namespace serverlog
