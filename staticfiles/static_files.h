// The static viewer files: GET and HEAD on "<prefix>*filepath" answered with
// the file below a root directory, through a table of open files.
//
// An entry keeps the open file, its size, modification time, Last-Modified
// text and media type, all taken once at the open. A sweep every 5 s drops
// entries opened more than 10 s ago, so an entry serves for 10 to 15 s; its
// file closes once no answer reads it any more. Answers read the entry's
// file at their own offsets, up to the size taken at the open. Directories
// are refused (no index, no listing), and so are pipes, devices and sockets.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "http/server.h"

namespace staticfiles {

struct Timing {
  std::chrono::milliseconds sweepEvery{std::chrono::seconds(5)};
  std::chrono::milliseconds maxAge{std::chrono::seconds(10)};
};

// Registers the static-file handler for GET and HEAD on `prefix` +
// "*filepath" of the server's route table, serving files below `root`, and
// the sweep of its table among the server's periodic tasks.
void mount(http::Server& server, std::string_view prefix, std::string root, Timing timing = {});

}  // namespace staticfiles
