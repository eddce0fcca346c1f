// Clocks of the drivers.
// Time_NowUs is wall-clock local time for time stamps; it can jump when the clock is set.
// Every duration and deadline uses the monotonic Time_MonoUs instead.
#pragma once

#include <cstdint>

void Time_NowSecUsec(int64_t *sec, int64_t *usec);
uint64_t Time_NowUs();

// The local-time seconds of a real-time instant (seconds since the epoch): its calendar
// fields in the local zone converted back as local time, daylight saving left to the
// conversion. The C library's conversion, under one lock of the drivers; slow.
int64_t Time_LocalSec(int64_t utcSec);
// Time_NowSecUsec of a given real-time instant. The conversion of a second is kept per
// thread, so a thread pays it once a second however many stamps it takes.
void Time_LocalSecUsec(int64_t utcSec, int64_t nsec, int64_t *sec, int64_t *usec);

// Monotonic microseconds since an arbitrary start; for elapsed times and deadlines.
uint64_t Time_MonoUs();
