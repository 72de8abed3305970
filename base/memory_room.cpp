#include "base/memory_room.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>

namespace base {
namespace {

// Takes the first line off `text` and returns it, without its line feed.
std::string_view nextLine(std::string_view& text) {
  const size_t end = std::min(text.find('\n'), text.size());
  const std::string_view line = text.substr(0, end);
  text.remove_prefix(std::min(end + 1, text.size()));
  return line;
}

std::optional<uint64_t> leadingNumber(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  uint64_t value = 0;
  auto [rest, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (failure != std::errc()) return std::nullopt;
  return value;
}

// The number after `name` at the start of a line of `text` ("MemAvailable:
// 123 kB", "active_file 4096"); `name` carries its separator.
std::optional<uint64_t> field(std::string_view text, std::string_view name) {
  while (!text.empty()) {
    const std::string_view line = nextLine(text);
    if (line.starts_with(name)) return leadingNumber(line.substr(name.size()));
  }
  return std::nullopt;
}

// A host file's text, or nothing when it cannot be read.
std::optional<std::string> textOf(const TextFileReader& read, const std::string& path) {
  std::string text;
  if (!read(path, text).ok()) return std::nullopt;
  return text;
}

// A file that holds one number ("max" is none).
std::optional<uint64_t> number(const std::optional<std::string>& text) {
  return text ? leadingNumber(*text) : std::nullopt;
}

// The limit less the use, where file cache on the LRU lists counts as free:
// the kernel reclaims it before it runs a group out of memory.
uint64_t groupRoom(uint64_t limit, uint64_t used, uint64_t reclaimable) {
  const uint64_t held = used > reclaimable ? used - reclaimable : 0;
  return limit > held ? limit - held : 0;
}

struct Room {
  std::optional<uint64_t> least;
  void take(std::optional<uint64_t> bytes) {
    if (bytes && (!least || *bytes < *least)) least = bytes;
  }
};

// cgroup v2: a limit can sit on the group or on any group above it, up to
// the root of the hierarchy, which has none.
void takeUnifiedGroups(std::string_view path, const TextFileReader& read, Room& room) {
  for (std::string dir = "/sys/fs/cgroup" + std::string(path);;) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    const std::optional<uint64_t> limit = number(textOf(read, dir + "/memory.max"));  // "max" when there is none
    const std::optional<uint64_t> used = number(textOf(read, dir + "/memory.current"));
    if (limit && used) {
      const std::optional<std::string> stat = textOf(read, dir + "/memory.stat");
      const uint64_t reclaimable =
          stat ? field(*stat, "active_file ").value_or(0) + field(*stat, "inactive_file ").value_or(0) : 0;
      room.take(groupRoom(*limit, *used, reclaimable));
    }
    if (dir == "/sys/fs/cgroup") return;
    dir.resize(dir.rfind('/'));
  }
}

// cgroup v1: the group's memory.stat already names the least limit of the
// group and the groups above it.
void takeMemoryControllerGroup(std::string_view path, const TextFileReader& read, Room& room) {
  const std::string dir = "/sys/fs/cgroup/memory" + std::string(path);
  const std::optional<std::string> stat = textOf(read, dir + "/memory.stat");
  const std::optional<uint64_t> used = number(textOf(read, dir + "/memory.usage_in_bytes"));
  if (!stat || !used) return;
  const std::optional<uint64_t> limit = field(*stat, "hierarchical_memory_limit ");
  if (!limit) return;
  room.take(
      groupRoom(*limit, *used,
                field(*stat, "total_active_file ").value_or(0) + field(*stat, "total_inactive_file ").value_or(0)));
}

// Whether the comma-separated controller list names `controller`.
bool namesController(std::string_view list, std::string_view controller) {
  for (;;) {
    const size_t comma = list.find(',');
    if (list.substr(0, comma) == controller) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace

std::optional<uint64_t> memoryRoom(const TextFileReader& read) {
  Room room;
  if (const auto meminfo = textOf(read, "/proc/meminfo")) {
    if (const auto kib = field(*meminfo, "MemAvailable:")) room.take(*kib * 1024);
  }
  // Each line: hierarchy number, controllers (none for v2), path.
  const std::optional<std::string> groups = textOf(read, "/proc/self/cgroup");
  std::string_view text = groups ? std::string_view(*groups) : std::string_view();
  while (!text.empty()) {
    const std::string_view line = nextLine(text);
    const size_t first = line.find(':');
    const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    if (!path.starts_with('/')) continue;
    if (line.substr(0, first) == "0" && controllers.empty()) {
      takeUnifiedGroups(path, read, room);
    } else if (namesController(controllers, "memory")) {
      takeMemoryControllerGroup(path, read, room);
    }
  }
  return room.least;
}

}  // namespace base
