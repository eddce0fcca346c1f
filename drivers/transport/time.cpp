#include "transport/time.h"

#include <chrono>
#include <climits>
#include <ctime>
#include <mutex>
#include <sys/time.h>

namespace {

// localtime_r and mktime share the C library's zone state, which its own lock guards out of
// the sight of thread checkers.
std::mutex g_zoneLock;

// The last second converted on this thread.
struct SecondCache {
  int64_t utc = INT64_MIN;
  int64_t local = 0;
};
thread_local SecondCache t_second;

}  // namespace

int64_t Time_LocalSec(int64_t utcSec) {
  time_t t = static_cast<time_t>(utcSec);
  struct tm local;
  std::lock_guard<std::mutex> g(g_zoneLock);
  if (!localtime_r(&t, &local)) return utcSec;
  local.tm_isdst = -1;  // leave daylight saving to the conversion
  time_t back = mktime(&local);
  return back == static_cast<time_t>(-1) ? utcSec : static_cast<int64_t>(back);
}

void Time_LocalSecUsec(int64_t utcSec, int64_t nsec, int64_t *sec, int64_t *usec) {
  SecondCache &c = t_second;
  if (c.utc != utcSec) {
    c.local = Time_LocalSec(utcSec);
    c.utc = utcSec;
  }
  if (sec) *sec = c.local;
  if (usec) *usec = nsec / 1000000 * 1000;
}

void Time_NowSecUsec(int64_t *sec, int64_t *usec) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  Time_LocalSecUsec(static_cast<int64_t>(ts.tv_sec), static_cast<int64_t>(ts.tv_nsec), sec, usec);
}

uint64_t Time_NowUs() {
  int64_t s = 0, us = 0;
  Time_NowSecUsec(&s, &us);
  return static_cast<uint64_t>(s) * 1000000ULL + static_cast<uint64_t>(us);
}

uint64_t Time_MonoUs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}
