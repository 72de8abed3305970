// pdf-viewer-server: start-up, the four endpoints, and the run until a stop
// signal. This is the library `viewer`, which the unit tests link to start
// the real service in-process; the process entry, main(), is in entry.cpp.
#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include "base/file.h"
#include "base/path.h"
#include "base/recycling.h"
#include "base/unique_fd.h"
#include "envfile/envfile.h"
#include "http/query.h"
#include "serverlog/log.h"
#include "serverlog/output.h"
#include "serverlog/output_line.h"
#include "viewer.h"

using http::CallContext;
using http::RequestContext;

std::unique_ptr<http::Server> buildViewerServer(const ViewerConfig& config) {
  auto h = std::make_unique<http::Server>(config.http);
  if (!config.isDev) serverlog::setMinLevel(serverlog::Level::kInfo);

  http::RouteGroup apiGroup = h->root().group("/api");
  apiGroup.GET("/open", {"handleOpen", [](CallContext& ctx, RequestContext& req) {
                           (void)ctx;
                           std::string_view filePath = req.query("file");
                           serverlog::outputLine({"收到网盘调用：", filePath});
                           if (filePath.empty()) {
                             req.string(400, "url query(file) is empty");
                             return;
                           }
                           std::string urlCodeFilePath = http::queryEscape(std::string("/api/read/").append(filePath));
                           req.redirect(302, "/web/viewer.html?file=" + urlCodeFilePath);
                         }});
  apiGroup.GET("/read/*path",
               {"handleRead",
                [homeRoot = config.homeRoot](CallContext& ctx, RequestContext& req) {
                  (void)ctx;
                  std::string_view filePath = req.param("path");
                  serverlog::outputLine({"收到请求，读取文件：", filePath});
                  if (filePath.empty()) {
                    req.string(400, "path is empty");
                    return;
                  }
                  std::string diskFilePath = base::joinPath(homeRoot, filePath);
                  base::Bytes content;
                  if (const base::Status read = base::readFile(diskFilePath, content); !read.ok()) {
                    serverlog::outputLine({"读取文件失败：", diskFilePath, read.message()});
                    req.json(500, {{"message", "read file error"}});
                    return;
                  }
                  req.write(std::move(content));
                }},
               http::RunOn::kFileThreads);
  // Memory a burst left unused goes back to the system, and the memory
  // budget follows the host's room.
  base::recycleIdleMemory();
  h->every(std::chrono::seconds(1), [] { base::recycleIdleMemory(); });

  h->root().GET("/ping", {"handlePing", [](CallContext& ctx, RequestContext& req) {
                            (void)ctx;
                            req.string(200, "PDF Viewer Server is Ready.");
                          }});
  h->root().GET("/", {"handleRoot", [](CallContext& ctx, RequestContext& req) {
                        (void)ctx;
                        req.redirect(302, "/index.html");
                      }});

  std::string staticBasePath =
      !config.staticBasePath.empty() ? config.staticBasePath : (config.isDev ? "./content/" : "/varnok/pkg/content");
  staticfiles::mount(*h, "/", base::joinPath(staticBasePath, "static"), config.staticTiming);
  return h;
}

namespace {

const char* signalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGHUP:
      return "hangup";
    case SIGTERM:
      return "terminated";
    default:
      return "unknown";
  }
}

void ignoreSignal(int) {}

using Clock = std::chrono::steady_clock;

// What the last lines get when the process ends: output that takes nothing
// for this long (a reader that stopped reading) is given up.
constexpr std::chrono::milliseconds kLastLines{500};

// Ends the process with `status` once the lines written so far are out, or
// the output stalls, or `deadline` (at least kLastLines from now) passes.
[[noreturn]] void exitAfterOutput(int status, Clock::time_point deadline) {
  serverlog::flushOutput(std::max(deadline, Clock::now() + kLastLines), kLastLines);
  ::_exit(status);
}

// Should the stop itself be held up, the process still ends shortly after
// the stop's limit.
void endAfter(Clock::time_point deadline) {
  try {
    std::thread([deadline] {
      std::this_thread::sleep_until(deadline);
      exitAfterOutput(0, deadline);
    }).detach();
  } catch (const std::system_error&) {
    // no thread to spare: the stop ends the process as it always does
  }
}

// A closed standard descriptor would be handed to the next file the process
// opens (an event loop's, say), and log lines would be written into that.
// Each closed one is held by /dev/null for the life of the process.
void holdStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is this one, as those below it are open.
    base::UniqueFd null = base::openFile("/dev/null", O_RDWR);
    if (null.get() == fd) null.release();
  }
}

// Blocks the stop signals in the calling thread, which every thread started
// afterwards inherits, so that only the wait in main takes them. SIGHUP is
// left alone when it was ignored at start. Returns the signals blocked.
sigset_t blockStopSignals() {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  struct sigaction current {};
  sigaction(SIGHUP, nullptr, &current);
  if (current.sa_handler != SIG_IGN) sigaddset(&stops, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  return stops;
}

// From here on the stop signals lead to the stop. One that came during
// start-up is let through first and takes its default effect, ending the
// process with nothing written, as it would have without the block. SIGINT
// and SIGTERM then get a handler even when they were ignored at start, since
// an ignored signal never becomes pending for the wait.
void watchStopSignals(const sigset_t& stops) {
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    if (!sigismember(&stops, sig) || !sigismember(&pending, sig)) continue;
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  }
  struct sigaction quiet {};
  quiet.sa_handler = ignoreSignal;
  for (int sig : {SIGINT, SIGTERM, SIGHUP})
    if (sigismember(&stops, sig)) sigaction(sig, &quiet, nullptr);
}

}  // namespace

int runViewerServer() {
  // Before anything opens a file or starts a thread.
  holdStandardDescriptors();
  const sigset_t stops = blockStopSignals();

  // A reader of standard output or a client that goes away must not end the
  // process; the failed write is reported where it happens.
  ::signal(SIGPIPE, SIG_IGN);
  // Large blocks (request bodies, long heads) are mapped from the system and
  // handed back when freed, at a fixed size: left to itself the allocator
  // raises that size to the largest block freed so far and keeps later ones
  // in its heaps for good. Documents are read into buffers of their own pool
  // (base/recycling.h).
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(base::kPooledFrom));
  // Every kept-alive connection holds a descriptor: allow as many as the
  // hard limit does.
  struct rlimit files {};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  ViewerConfig config;
  if (!envfile::loadEnvFile().ok()) {
    GENLOG_PLAIN(Warn, "envfile 装载 .env 文件失败");
  } else {
    const char* dev = std::getenv("dev");
    config.isDev = dev && std::string_view(dev) == "true";
  }

  std::unique_ptr<http::Server> h = buildViewerServer(config);

  watchStopSignals(stops);
  // The serve task is the first task of the server's first I/O thread; the
  // stop does not wait for it, so a signal that comes before the server runs
  // finds it not running. A failure's report follows the lines logged
  // before it, on the same stream.
  h->serve([](const base::Status& failure) {
    serverlog::writeLine(serverlog::Stream::kError,
                         fmt::format("{}: failed to serve: {}\n", http::kTransportName, failure.message()));
    exitAfterOutput(2, Clock::now());
  });

  int sig = 0;
  while (sigwait(&stops, &sig) != 0) {
  }
  const Clock::time_point stopEnds = Clock::now() + config.http.stopLimit;
  endAfter(stopEnds + 2 * kLastLines);
  SYSLOG_F(Info, "Received signal: {}\n", signalName(sig));
  h->stop();
  // Whatever is still open ends with the process; the lines logged so far
  // get the rest of the stop's time.
  exitAfterOutput(0, stopEnds);
}
