// The process's standard output and standard error as the service writes
// them: whole lines, in order within each stream, and never a wait for a
// reader on the thread that logs (line_writer.h). When a reader stops, lines
// are dropped whole once the stream's queue is full.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace serverlog {

enum class Stream { kOutput, kError };

// Writes one line, which ends with "\n". False when it was dropped.
bool writeLine(Stream stream, std::string line);

// Waits until the lines written to either stream before the call are out,
// or until `deadline`, or until neither stream finished a line for
// `stallLimit`. True when every line is out.
bool flushOutput(std::chrono::steady_clock::time_point deadline,
                 std::chrono::steady_clock::duration stallLimit = std::chrono::steady_clock::duration::max());

// Lines of both streams dropped so far.
std::uint64_t droppedLines();

}  // namespace serverlog
