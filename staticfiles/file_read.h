// Reading files by name, with failures described as "<op> <path>: <reason>"
// and the reason in lower case ("open /x: no such file or directory").
#pragma once

#include <string>
#include <string_view>

#include "http/response.h"

namespace staticfiles {

// "open", "read", "stat" or "seek", the path, and the error number's text.
std::string pathError(std::string_view op, std::string_view path, int errorNumber);

// The lower-case description of an error number.
std::string errorText(int errorNumber);

// Reads the whole file named `path`, following symbolic links. A directory
// fails at its first read with "is a directory". Names that are neither
// regular files nor directories (pipes, devices, sockets) are refused at the
// open with "no such device or address", so a read never waits on a writer
// or runs without end. A file larger than the memory the host can spare
// (memory_room.h), or whose buffer is refused, fails with "read <path>:
// cannot allocate memory" before it is read. Returns false with `error` set
// on failure.
bool readWholeFile(const std::string& path, http::ByteBuffer& content, std::string& error);

}  // namespace staticfiles
