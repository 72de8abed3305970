// The viewer server as a value: everything main() builds, so that tests can
// start it in-process with their own port, roots and time limits.
#pragma once

#include <memory>
#include <string>

#include "http/server.h"
#include "staticfiles/static_files.h"

struct ViewerConfig {
  http::Settings http;
  bool isDev = false;
  std::string homeRoot = "/varnok/run/mnt/home";
  std::string staticBasePath;  // empty: "./content/" in development mode, else /varnok/pkg/content
  staticfiles::Timing staticTiming;
};

// Builds the server with its log level, routes and static files; it opens
// nothing and starts no thread. The static files' sweep runs on the server's
// first I/O thread once it serves.
std::unique_ptr<http::Server> buildViewerServer(const ViewerConfig& config);

// Everything the process does: start-up from the environment file, then
// serving until a stop signal. Never returns: once a stop signal has ended
// the run it ends the process with status 0 (whatever is still open ends with
// it), and a failure to listen ends the process with status 2.
int runViewerServer();
