#include "staticfiles/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/file.h"
#include "base/imf_date.h"
#include "base/path.h"
#include "base/status.h"
#include "base/unique_fd.h"
#include "serverlog/log.h"
#include "serverlog/quote.h"
#include "staticfiles/http_date.h"
#include "staticfiles/media_types.h"
#include "staticfiles/sniff.h"

namespace staticfiles {
namespace {

using Clock = std::chrono::steady_clock;

// One opened file with what was learnt about it at the open. It is also the
// body of every answer from it: each answer reads at its own offsets, so any
// number of them can read one entry at the same time. The file closes when
// the last holder lets go: the table, or an answer still reading it.
struct Entry : http::BodyStream {
  base::UniqueFd fd;
  int64_t size = 0;
  int64_t modified = 0;  // whole seconds since the epoch
  std::string lastModified;
  std::string mediaType;
  Clock::time_point openedAt;

  long read(char* into, size_t count, int64_t offset) const override {
    return base::readAt(fd.get(), into, count, offset);
  }
  int descriptor() const override { return fd.get(); }
};

class StaticFiles {
 public:
  StaticFiles(std::string root, Timing timing) : root_(std::move(root)), timing_(timing) {
    while (!root_.empty() && root_.back() == '/') root_.pop_back();
  }
  StaticFiles(const StaticFiles&) = delete;
  StaticFiles& operator=(const StaticFiles&) = delete;

  // Answers from the table on the I/O thread; a path not in it is opened
  // on a file thread.
  void handle(http::RequestContext& req);
  // Drops the entries opened more than maxAge ago.
  void sweep();

 private:
  std::shared_ptr<const Entry> lookup(const std::string& servedPath) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = table_.find(servedPath);
    return it == table_.end() ? nullptr : it->second;
  }
  // Stores `e` unless an entry for the path is there already; answers with
  // the entry that stays. A dropped newcomer closes its file on release.
  std::shared_ptr<const Entry> store(const std::string& servedPath, std::shared_ptr<const Entry> e) {
    std::lock_guard<std::mutex> guard(lock_);
    auto [it, inserted] = table_.try_emplace(servedPath, std::move(e));
    return it->second;
  }
  void openAndAnswer(http::RequestContext& req, const std::string& served);
  static void answer(http::RequestContext& req, std::shared_ptr<const Entry> entry);
  // Error answers replace the whole response, the Server header included.
  static void answerError(http::Response& resp, int status, std::string_view text) {
    resp.reset();
    resp.status = status;
    resp.contentType = "text/plain; charset=utf-8";
    resp.body = text;
  }
  // Opens the file and learns what its entry keeps. A directory fails with
  // the error number EISDIR.
  base::Status open(const std::string& filePath, std::shared_ptr<const Entry>& out) const;

  std::string root_;
  Timing timing_;
  std::mutex lock_;
  std::unordered_map<std::string, std::shared_ptr<const Entry>> table_;
};

void StaticFiles::sweep() {
  std::vector<std::shared_ptr<const Entry>> dropped;
  std::lock_guard<std::mutex> guard(lock_);
  const auto now = Clock::now();
  for (auto it = table_.begin(); it != table_.end();) {
    if (now - it->second->openedAt > timing_.maxAge) {
      dropped.push_back(std::move(it->second));
      it = table_.erase(it);
    } else {
      ++it;
    }
  }
  // `dropped` is destroyed after `guard`: the files close once the lock is
  // released.
}

base::Status StaticFiles::open(const std::string& filePath, std::shared_ptr<const Entry>& out) const {
  auto e = std::make_shared<Entry>();
  // Non-blocking, so that a named pipe without a writer cannot hold the open.
  e->fd = base::openFile(filePath, O_RDONLY | O_NONBLOCK);
  if (!e->fd) return base::Status::PathError("open", filePath, errno);
  struct stat st {};
  if (::fstat(e->fd.get(), &st) != 0) {
    const int why = errno;
    return base::Status::System(why, fmt::format("cannot obtain info for file {}: {}", serverlog::quote(filePath),
                                                 base::Status::PathError("stat", filePath, why).message()));
  }
  if (S_ISDIR(st.st_mode)) {
    return base::Status::System(
        EISDIR, fmt::format("cannot access directory without index page. Directory {}", serverlog::quote(filePath)));
  }
  // Pipes, devices and sockets have no size to announce and may never end:
  // they are refused as if they could not be opened.
  if (!S_ISREG(st.st_mode)) return base::Status::PathError("open", filePath, ENXIO);
  e->size = st.st_size;
  e->modified = st.st_mtim.tv_sec;
  e->lastModified = base::formatImfDate(e->modified);
  if (auto type = typeByExtension(filePath)) {
    e->mediaType = std::move(*type);
  } else {
    char head[kSniffLength];
    const long n = base::readAt(e->fd.get(), head, sizeof head, 0);
    if (n < 0) {
      const int why = errno;
      return base::Status::System(why, fmt::format("cannot read header of the file {}: {}", serverlog::quote(filePath),
                                                   base::Status::PathError("read", filePath, why).message()));
    }
    e->mediaType = sniffContentType(std::string_view(head, static_cast<size_t>(n)));
  }
  e->openedAt = Clock::now();
  out = std::move(e);
  return {};
}

void StaticFiles::handle(http::RequestContext& req) {
  std::string served = req.path();
  while (!served.empty() && served.back() == '/') served.pop_back();
  if (size_t nul = served.find('\0'); nul != std::string::npos) {
    SYSLOG_F(Error, "Cannot serve path with nil byte at position={}, path={}", nul, serverlog::quote(served));
    answerError(req.response(), 400, "Are you a hacker?");
    return;
  }
  if (std::shared_ptr<const Entry> entry = lookup(served)) {
    answer(req, std::move(entry));
    return;
  }
  // Opening, reading the status and sniffing may block: not on an I/O thread.
  req.continueOnFileThreads([this, served = std::move(served)](http::CallContext&, http::RequestContext& later) {
    openAndAnswer(later, served);
  });
}

void StaticFiles::openAndAnswer(http::RequestContext& req, const std::string& served) {
  // No lock is held while the file is opened: two first requests for one
  // path may both open it, and the entry stored first is the one both use.
  const std::string filePath = root_ + served;
  std::shared_ptr<const Entry> entry;
  if (const base::Status opened = open(filePath, entry); !opened.ok()) {
    if (opened.errorNumber() == EISDIR) {
      SYSLOG_F(Error, "Cannot open dir index, path={}, error={}", serverlog::quote(filePath), opened.message());
      answerError(req.response(), 403, "Directory index is forbidden");
    } else {
      SYSLOG_F(Error, "Cannot open file={}, error={}", serverlog::quote(filePath), opened.message());
      answerError(req.response(), 404, "Cannot open requested path");
    }
    return;
  }
  answer(req, store(served, std::move(entry)));
}

void StaticFiles::answer(http::RequestContext& req, std::shared_ptr<const Entry> entry) {
  http::Response& resp = req.response();
  std::string_view since = req.request().header("If-Modified-Since");
  if (!since.empty()) {
    if (auto t = parseIfModifiedSince(since); t && *t >= entry->modified) {
      resp.reset();
      resp.status = 304;
      return;
    }
  }

  resp.setHeader("Last-Modified", entry->lastModified);
  resp.contentType = entry->mediaType;
  const int64_t size = entry->size;
  if (req.request().method == "HEAD") {
    // The length is announced; no body follows and nothing is read.
    resp.setStream(nullptr, size);
  } else {
    resp.setStream(std::move(entry), size);
  }
  resp.status = 200;
}

}  // namespace

void mount(http::Server& server, std::string_view prefix, std::string root, Timing timing) {
  auto files = std::make_shared<StaticFiles>(std::move(root), timing);
  std::string pattern = base::joinPath(prefix, "/*filepath");
  http::Handler handler{"staticfiles.serve",
                        [files](http::CallContext&, http::RequestContext& req) { files->handle(req); }};
  // A file already in the table is answered on the I/O thread, which then
  // also reads If-Modified-Since: learn the host's zone names now rather
  // than stall a connection with it later.
  parseIfModifiedSince("Thu, 01 Jan 1970 00:00:00 GMT");
  server.root().GET(pattern, handler, http::RunOn::kIoThreadFirst);
  server.root().HEAD(pattern, handler, http::RunOn::kIoThreadFirst);
  // An entry leaves between maxAge and maxAge + sweepEvery after its open.
  server.every(timing.sweepEvery, [files] { files->sweep(); });
}

}  // namespace staticfiles
