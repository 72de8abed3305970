#include "http/date.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

namespace http {
namespace {

// The refresh thread writes the next of four slots and then publishes its
// number; readers copy the published slot. A slot is rewritten only three
// refreshes (seconds) after it was published, far longer than a copy of 29
// bytes takes. The words are atomics so that no access is a data race.
struct SharedDate {
  std::atomic<uint64_t> published{0};
  std::atomic<uint64_t> slots[4][4];
};

SharedDate& shared() {
  static SharedDate date;
  return date;
}

void publish(std::time_t t) {
  char date[29];
  formatImfDate(t, date);
  char text[32] = {};
  std::memcpy(text, date, sizeof date);
  uint64_t w[4];
  std::memcpy(w, text, sizeof w);
  SharedDate& d = shared();
  const uint64_t next = d.published.load(std::memory_order_relaxed) + 1;
  for (int i = 0; i < 4; ++i) d.slots[next % 4][i].store(w[i], std::memory_order_relaxed);
  d.published.store(next, std::memory_order_release);
}

void startRefresh() {
  publish(std::time(nullptr));
  std::thread([] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      publish(std::time(nullptr));
    }
  }).detach();
}

}  // namespace

void formatImfDate(std::time_t t, char (&out)[29]) {
  static constexpr char kDays[] = "SunMonTueWedThuFriSat";
  static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  struct tm tm {};
  gmtime_r(&t, &tm);
  auto two = [](char* p, int v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
  };
  char* p = out;
  std::memcpy(p, kDays + 3 * tm.tm_wday, 3);
  std::memcpy(p + 3, ", ", 2);
  two(p + 5, tm.tm_mday);
  p[7] = ' ';
  std::memcpy(p + 8, kMonths + 3 * tm.tm_mon, 3);
  p[11] = ' ';
  int year = tm.tm_year + 1900;
  two(p + 12, (year / 100) % 100);
  two(p + 14, year % 100);
  p[16] = ' ';
  two(p + 17, tm.tm_hour);
  p[19] = ':';
  two(p + 20, tm.tm_min);
  p[22] = ':';
  two(p + 23, tm.tm_sec);
  std::memcpy(p + 25, " GMT", 4);
}

std::string_view currentDate(char (&out)[29]) {
  static std::once_flag started;
  std::call_once(started, startRefresh);
  SharedDate& d = shared();
  const uint64_t slot = d.published.load(std::memory_order_acquire) % 4;
  uint64_t w[4];
  for (int i = 0; i < 4; ++i) w[i] = d.slots[slot][i].load(std::memory_order_relaxed);
  std::memcpy(out, w, sizeof out);
  return {out, sizeof out};
}

}  // namespace http
