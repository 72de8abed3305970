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

struct Entry {
  int fd = -1;
  int64_t size = 0;
  int64_t modified = 0;  // whole seconds
  std::string lastModified;
  std::string mediaType;
  Clock::time_point openedAt;
  ~Entry() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads an entry's bytes at any offset; each answer keeps its own position,
// and the entry's file stays open while any answer reads it.
class EntryStream : public http::BodyStream {
 public:
  explicit EntryStream(std::shared_ptr<const Entry> e) : entry_(std::move(e)) {}
  long read(char* into, size_t size, int64_t offset) override {
    for (;;) {
      ssize_t n = ::pread(entry_->fd, into, size, offset);
      if (n < 0 && errno == EINTR) continue;
      return static_cast<long>(n);
    }
  }
  int fileDescriptor() const override { return entry_->fd; }

 private:
  std::shared_ptr<const Entry> entry_;
};

enum class OpenFailure { none, directory, cannotOpen };

class StaticFiles {
 public:
  StaticFiles(std::string root, Timing timing) : root_(std::move(root)), timing_(timing) {
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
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

  void handle(http::RequestContext& req) const;

 private:
  std::shared_ptr<const Entry> lookup(const std::string& servedPath) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = table_.find(servedPath);
    return it == table_.end() ? nullptr : it->second;
  }
  // Keeps the first entry stored for a path; a later one is dropped.
  std::shared_ptr<const Entry> store(const std::string& servedPath, std::shared_ptr<const Entry> e) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto [it, inserted] = table_.emplace(servedPath, std::move(e));
    return it->second;
  }
  OpenFailure open(const std::string& filePath, std::shared_ptr<const Entry>& out, std::string& error) const;
  void sweepLoop();

  std::string root_;
  Timing timing_;
  mutable std::mutex lock_;
  mutable std::unordered_map<std::string, std::shared_ptr<const Entry>> table_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread sweeper_;
};

void StaticFiles::sweepLoop() {
  std::unique_lock<std::mutex> guard(lock_);
  while (!wake_.wait_for(guard, timing_.sweepEvery, [this] { return stopping_; })) {
    const auto now = Clock::now();
    for (auto it = table_.begin(); it != table_.end();) {
      if (now - it->second->openedAt > timing_.maxAge) it = table_.erase(it);
      else ++it;
    }
  }
}

OpenFailure StaticFiles::open(const std::string& filePath, std::shared_ptr<const Entry>& out,
                              std::string& error) const {
  auto e = std::make_shared<Entry>();
  do {
    e->fd = ::open(filePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (e->fd < 0 && errno == EINTR);
  if (e->fd < 0) {
    error = pathError("open", filePath, errno);
    return OpenFailure::cannotOpen;
  }
  struct stat st {};
  if (::fstat(e->fd, &st) != 0) {
    error = fmt::format("cannot obtain info for file {}: {}", serverlog::quote(filePath),
                        pathError("stat", filePath, errno));
    return OpenFailure::cannotOpen;
  }
  if (S_ISDIR(st.st_mode)) {
    error = fmt::format("cannot access directory without index page. Directory {}", serverlog::quote(filePath));
    return OpenFailure::directory;
  }
  e->size = st.st_size;
  e->modified = st.st_mtim.tv_sec;
  e->lastModified = formatHttpDate(e->modified);
  if (auto type = typeByExtension(filePath)) {
    e->mediaType = std::move(*type);
  } else {
    char head[kSniffLength];
    ssize_t n;
    do {
      n = ::pread(e->fd, head, sizeof head, 0);
    } while (n < 0 && errno == EINTR);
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

void StaticFiles::handle(http::RequestContext& req) const {
  http::Response& resp = req.response();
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

  std::shared_ptr<const Entry> entry = lookup(served);
  if (!entry) {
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
    resp.setStream(nullptr, entry->size);
  } else {
    resp.setStream(std::make_shared<EntryStream>(entry), entry->size);
  }
  resp.contentType = entry->mediaType;
  resp.status = 200;
}

}  // namespace

void mount(const http::RouteGroup& group, std::string_view prefix, std::string root, Timing timing) {
  auto files = std::make_shared<const StaticFiles>(std::move(root), timing);
  std::string pattern = http::joinPath(prefix, "/*filepath");
  http::Handler handler{"staticfiles.serve",
                        [files](http::CallContext&, http::RequestContext& req) { files->handle(req); }};
  group.GET(pattern, handler, http::RunOn::fileThreads);
  group.HEAD(pattern, handler, http::RunOn::fileThreads);
}

}  // namespace staticfiles
