// pdf-viewer-server: start-up, the four endpoints, and the run until a stop
// signal.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "envfile/envfile.h"
#include "http/path.h"
#include "http/query.h"
#include "serverlog/log.h"
#include "serverlog/output_line.h"
#include "staticfiles/file_read.h"
#include "viewer.h"

using http::CallContext;
using http::RequestContext;

std::unique_ptr<http::Server> buildViewerServer(const ViewerConfig& config) {
  auto h = std::make_unique<http::Server>(config.http);
  if (!config.isDev) serverlog::setMinLevel(serverlog::Level::Info);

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
                  std::string diskFilePath = http::joinPath(homeRoot, filePath);
                  http::ByteBuffer content;
                  std::string error;
                  if (!staticfiles::readWholeFile(diskFilePath, content, error)) {
                    serverlog::outputLine({"读取文件失败：", diskFilePath, error});
                    req.json(500, {{"message", "read file error"}});
                    return;
                  }
                  req.write(std::move(content));
                }},
               http::RunOn::fileThreads);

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
  staticfiles::mount(h->root(), "/", http::joinPath(staticBasePath, "static"), config.staticTiming);
  return h;
}

#ifndef PDF_VIEWER_SERVER_NO_MAIN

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

}  // namespace

int main() {
  // A reader of standard output or a client that goes away must not end the
  // process; the failed write is reported where it happens.
  ::signal(SIGPIPE, SIG_IGN);
  // Each document is read whole into memory for its answer. Keep freed
  // blocks of up to 32 MiB for the next read rather than handing them back
  // to the system and faulting in fresh, cleared pages every time.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  // Every kept-alive connection holds a descriptor: allow as many as the
  // hard limit does.
  struct rlimit files {};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  ViewerConfig config;
  if (!envfile::loadEnvFile()) {
    GENLOG_PLAIN(Warn, "envfile 装载 .env 文件失败");
  } else {
    const char* dev = std::getenv("dev");
    config.isDev = dev && std::string_view(dev) == "true";
  }

  std::unique_ptr<http::Server> h = buildViewerServer(config);

  // Watch the stop signals before any thread exists, so every thread
  // inherits them blocked and only the wait below receives them. SIGHUP is
  // left alone when it was ignored at start; SIGINT and SIGTERM get a handler
  // even then, since an ignored signal never becomes pending.
  sigset_t watched;
  sigemptyset(&watched);
  sigaddset(&watched, SIGINT);
  sigaddset(&watched, SIGTERM);
  struct sigaction current {};
  sigaction(SIGHUP, nullptr, &current);
  if (current.sa_handler != SIG_IGN) sigaddset(&watched, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &watched, nullptr);
  struct sigaction quiet {};
  quiet.sa_handler = ignoreSignal;
  for (int sig : {SIGINT, SIGTERM, SIGHUP})
    if (sigismember(&watched, sig)) sigaction(sig, &quiet, nullptr);

  std::thread serveTask([&h] {
    if (h->start()) {
      std::fprintf(stderr, "%s: failed to serve: %s\n", http::kTransportName, h->listenFailure().c_str());
      std::fflush(stderr);
      ::_exit(2);
    }
  });

  int sig = 0;
  while (sigwait(&watched, &sig) != 0) {
  }
  SYSLOG_F(Info, "Received signal: {}\n", signalName(sig));
  serveTask.join();
  h->stop();
  // Whatever is still open ends with the process.
  ::_exit(0);
}

#endif
