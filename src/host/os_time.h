// The operating system's clock: the current local calendar time and the
// local zone offset. Only reading the clock happens here; all calendar
// arithmetic is the interpreter's own (core/datetime.h).
#pragma once

#include <cstdint>

struct LocalClock {
    int year, month, day;        // month 1-12, day 1-31
    int hour, minute, second;    // second may be 60 during a leap second
    int32_t nanos;               // milliseconds of the second, as nanoseconds
    int zone_minutes;            // minutes east of UTC
};

LocalClock read_local_clock();
// The local calendar time of a moment in seconds since the epoch.
LocalClock local_clock_at(int64_t seconds, int32_t nanos);
// Seconds since 1970-01-01 UTC.
int64_t read_clock_seconds();
