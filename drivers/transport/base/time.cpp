/*
 * Gives wall-clock seconds and microseconds from CLOCK_REALTIME, and monotonic microseconds from
 * the steady clock.
 */
#include "transport/base/time.h"

#include <chrono>
#include <ctime>
#include <sys/time.h>

void Time_NowSecUsec(int64_t *sec, int64_t *usec) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  time_t t = ts.tv_sec;
  struct tm local;
  localtime_r(&t, &local);
  local.tm_isdst = -1;  // leave daylight saving to the conversion
  time_t back = mktime(&local);
  // When mktime fails, the raw seconds are kept.
  if (back == static_cast<time_t>(-1)) back = t;
  // Only milliseconds survive: tv_nsec 123456789 gives ms 123 and usec 123000.
  int64_t ms = ts.tv_nsec / 1000000;
  if (sec) *sec = static_cast<int64_t>(back);
  if (usec) *usec = ms * 1000;
}

uint64_t Time_NowUs() {
  int64_t s = 0, us = 0;
  Time_NowSecUsec(&s, &us);
  // Seconds 10 with usec 123000 give 10123000.
  return static_cast<uint64_t>(s) * 1000000ULL + static_cast<uint64_t>(us);
}

uint64_t Time_MonoUs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}
