// Clocks of the drivers.
// Time_NowUs is wall-clock local time for time stamps; it can jump when the clock is set.
// Every duration and deadline uses the monotonic Time_MonoUs instead.
#pragma once

#include <cstdint>

void Time_NowSecUsec(int64_t *sec, int64_t *usec);
uint64_t Time_NowUs();

// Monotonic microseconds since an arbitrary start; for elapsed times and deadlines.
uint64_t Time_MonoUs();
