#include "staticfiles/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/unique_fd.h"
#include "http/path.h"
#include "serverlog/log.h"
#include "serverlog/quote.h"
#include "staticfiles/file_read.h"
#include "staticfiles/http_date.h"
#include "staticfiles/media_types.h"
#include "staticfiles/sniff.h"

namespace staticfiles {
namespace {

using Clock = std::chrono::steady_clock;

// One opened file with what was learnt about it at the open. The file closes
// when the last holder lets go: the table, or an answer still reading it.
struct Entry {
  base::UniqueFd fd;
  int64_t size = 0;
  int64_t modified = 0;  // whole seconds since the epoch
  std::string lastModified;
  std::string mediaType;
  Clock::time_point openedAt;
};

// Reads an entry's bytes at an offset; each answer keeps its own position,
// so any number of answers can read one entry at the same time.
class EntryStream : public http::BodyStream {
 public:
  explicit EntryStream(std::shared_ptr<const Entry> e) : entry_(std::move(e)) {}
  long read(char* into, size_t size, int64_t offset) override {
    for (;;) {
      ssize_t n = ::pread(entry_->fd.get(), into, size, offset);
      if (n < 0 && errno == EINTR) continue;
      return static_cast<long>(n);
    }
  }
  int fileDescriptor() const override { return entry_->fd.get(); }

 private:
  std::shared_ptr<const Entry> entry_;
};

enum class OpenFailure { none, directory, cannotOpen };

// Reads from the start of `fd` until `size` bytes are in or the file ends.
// Returns the count read, or -1 with errno set.
long readHead(int fd, char* into, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::pread(fd, into + got, size - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<long>(got);
}

class StaticFiles {
 public:
  StaticFiles(std::string root, Timing timing) : root_(std::move(root)), timing_(timing) {
    while (!root_.empty() && root_.back() == '/') root_.pop_back();
    sweeper_ = std::thread([this] { sweepLoop(); });
  }
  ~StaticFiles() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stopping_ = true;
    }
    wake_.notify_all();
    sweeper_.join();
  }
  StaticFiles(const StaticFiles&) = delete;
  StaticFiles& operator=(const StaticFiles&) = delete;

  void handle(http::RequestContext& req);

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
  OpenFailure open(const std::string& filePath, std::shared_ptr<const Entry>& out, std::string& error) const;
  void sweepLoop();

  std::string root_;
  Timing timing_;
  std::mutex lock_;
  std::unordered_map<std::string, std::shared_ptr<const Entry>> table_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread sweeper_;
};

// Sweeps at fixed times after the start, so that the period does not drift
// with the time a sweep takes: an entry leaves between maxAge and
// maxAge + sweepEvery after its open.
void StaticFiles::sweepLoop() {
  std::unique_lock<std::mutex> guard(lock_);
  auto next = Clock::now() + timing_.sweepEvery;
  for (;;) {
    if (wake_.wait_until(guard, next, [this] { return stopping_; })) return;
    const auto now = Clock::now();
    std::vector<std::shared_ptr<const Entry>> dropped;
    for (auto it = table_.begin(); it != table_.end();) {
      if (now - it->second->openedAt > timing_.maxAge) {
        dropped.push_back(std::move(it->second));
        it = table_.erase(it);
      } else {
        ++it;
      }
    }
    while (next <= now) next += timing_.sweepEvery;
    // The files of dropped entries close outside the lock.
    guard.unlock();
    dropped.clear();
    guard.lock();
  }
}

OpenFailure StaticFiles::open(const std::string& filePath, std::shared_ptr<const Entry>& out,
                              std::string& error) const {
  auto e = std::make_shared<Entry>();
  // Non-blocking, so that a named pipe without a writer cannot hold the open.
  e->fd = base::openFile(filePath, O_RDONLY | O_NONBLOCK);
  if (!e->fd) {
    error = pathError("open", filePath, errno);
    return OpenFailure::cannotOpen;
  }
  struct stat st {};
  if (::fstat(e->fd.get(), &st) != 0) {
    error = fmt::format("cannot obtain info for file {}: {}", serverlog::quote(filePath),
                        pathError("stat", filePath, errno));
    return OpenFailure::cannotOpen;
  }
  if (S_ISDIR(st.st_mode)) {
    error = fmt::format("cannot access directory without index page. Directory {}", serverlog::quote(filePath));
    return OpenFailure::directory;
  }
  // Pipes, devices and sockets have no size to announce and may never end:
  // they are refused as if they could not be opened.
  if (!S_ISREG(st.st_mode)) {
    error = pathError("open", filePath, ENXIO);
    return OpenFailure::cannotOpen;
  }
  e->size = st.st_size;
  e->modified = st.st_mtim.tv_sec;
  e->lastModified = formatHttpDate(e->modified);
  if (auto type = typeByExtension(filePath)) {
    e->mediaType = std::move(*type);
  } else {
    char head[kSniffLength];
    long n = readHead(e->fd.get(), head, sizeof head);
    if (n < 0) {
      error = fmt::format("cannot read header of the file {}: {}", serverlog::quote(filePath),
                          pathError("read", filePath, errno));
      return OpenFailure::cannotOpen;
    }
    e->mediaType = sniffContentType(std::string_view(head, static_cast<size_t>(n)));
  }
  e->openedAt = Clock::now();
  out = std::move(e);
  return OpenFailure::none;
}

void StaticFiles::handle(http::RequestContext& req) {
  http::Response& resp = req.response();
  // Error answers replace the whole response, the Server header included.
  auto answer = [&resp](int status, std::string_view text) {
    resp.reset();
    resp.status = status;
    resp.contentType = "text/plain; charset=utf-8";
    resp.body = text;
  };

  std::string served = req.path();
  while (!served.empty() && served.back() == '/') served.pop_back();
  if (size_t nul = served.find('\0'); nul != std::string::npos) {
    SYSLOG_F(Error, "Cannot serve path with nil byte at position={}, path={}", nul, serverlog::quote(served));
    answer(400, "Are you a hacker?");
    return;
  }

  // No lock is held while the file is opened: two first requests for one
  // path may both open it, and the entry stored first is the one both use.
  std::shared_ptr<const Entry> entry = lookup(served);
  if (!entry) {
    // Opening, reading the status and sniffing may block: not on an I/O thread.
    if (req.deferToFileThreads()) return;
    const std::string filePath = root_ + served;
    std::string error;
    switch (open(filePath, entry, error)) {
      case OpenFailure::directory:
        SYSLOG_F(Error, "Cannot open dir index, path={}, error={}", serverlog::quote(filePath), error);
        answer(403, "Directory index is forbidden");
        return;
      case OpenFailure::cannotOpen:
        SYSLOG_F(Error, "Cannot open file={}, error={}", serverlog::quote(filePath), error);
        answer(404, "Cannot open requested path");
        return;
      case OpenFailure::none:
        entry = store(served, std::move(entry));
        break;
    }
  }

  std::string_view since = req.request().header("If-Modified-Since");
  if (!since.empty()) {
    if (auto t = parseIfModifiedSince(since); t && *t >= entry->modified) {
      resp.reset();
      resp.status = 304;
      return;
    }
  }

  resp.setHeader("Last-Modified", entry->lastModified);
  if (req.request().method == "HEAD") {
    // The length is announced; no body follows and nothing is read.
    resp.setStream(nullptr, entry->size);
  } else {
    resp.setStream(std::make_shared<EntryStream>(entry), entry->size);
  }
  resp.contentType = entry->mediaType;
  resp.status = 200;
}

}  // namespace

void mount(const http::RouteGroup& group, std::string_view prefix, std::string root, Timing timing) {
  auto files = std::make_shared<StaticFiles>(std::move(root), timing);
  std::string pattern = http::joinPath(prefix, "/*filepath");
  http::Handler handler{"staticfiles.serve",
                        [files](http::CallContext&, http::RequestContext& req) { files->handle(req); }};
  // A file already in the table is answered on the I/O thread, which then
  // also reads If-Modified-Since: learn the host's zone names now rather
  // than stall a connection with it later.
  parseIfModifiedSince("Thu, 01 Jan 1970 00:00:00 GMT");
  group.GET(pattern, handler, http::RunOn::ioThreadFirst);
  group.HEAD(pattern, handler, http::RunOn::ioThreadFirst);
}

}  // namespace staticfiles
