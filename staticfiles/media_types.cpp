#include "staticfiles/media_types.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"
#include "staticfiles/host_media_types.h"

namespace staticfiles {

std::string_view extensionOf(std::string_view filePath) {
  const std::string_view baseName = filePath.substr(filePath.rfind('/') + 1);
  const std::size_t dot = baseName.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : baseName.substr(dot);
}

std::optional<std::string> typeByExtension(std::string_view filePath, const MediaTypeTable& table) {
  const std::string_view extension = extensionOf(filePath);
  if (extension.empty()) return std::nullopt;
  const auto type = table.find(extension);
  if (!type || type->empty()) return std::nullopt;
  return std::string{*type};
}

std::optional<std::string> typeByExtension(std::string_view filePath) {
  // A function-local static is initialised exactly once, and callers that
  // arrive during the fill wait for it; afterwards the table is only read.
  static const MediaTypeTable table = loadMediaTypeTable(defaultHostMediaTypeFiles());
  return typeByExtension(filePath, table);
}

HostMediaTypeFiles defaultHostMediaTypeFiles() {
  return {
      {"/usr/local/share/mime/globs2", "/usr/share/mime/globs2"},
      {"/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types", "/etc/httpd/conf/mime.types"},
  };
}

std::optional<std::string> readHostFile(const std::string& path) {
  // Non-blocking, so that a named pipe put in the file's place cannot hold
  // up the open.
  const base::UniqueFd fd = base::openFile(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::nullopt;

  std::string text;
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    // Opened but no regular file (a directory, a pipe, a device that
    // never ends): it counts as read, with no lines.
    return text;
  }
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // Keep what is known to be whole: a line cut short by the
      // failure could name a wrong extension or type.
      const std::size_t lastBreak = text.rfind('\n');
      text.resize(lastBreak == std::string::npos ? 0 : lastBreak + 1);
      break;
    }
  }
  return text;
}

MediaTypeTable loadMediaTypeTable(const HostMediaTypeFiles& files, const HostFileReader& read) {
  MediaTypeTable table = MediaTypeTable::builtIn();
  for (const std::string& path : files.globFiles) {
    if (const auto text = read(path)) {
      readGlobs2(*text, table);
      return table;
    }
  }
  for (const std::string& path : files.mimeTypesFiles) {
    if (const auto text = read(path)) readMimeTypes(*text, table);
  }
  return table;
}

}  // namespace staticfiles
