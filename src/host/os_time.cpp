// The local clock from clock_gettime and localtime_r; the zone offset is the
// broken-down time's own offset from UTC.
#include "host/os_time.h"

#include <ctime>

LocalClock local_clock_at(int64_t seconds, int32_t nanos) {
    time_t t = (time_t)seconds;
    std::tm local{};
    LocalClock c{};
    if (!localtime_r(&t, &local)) {
        c.year = 1970;
        c.month = c.day = 1;
        return c;
    }
    c.year = local.tm_year + 1900;
    c.month = local.tm_mon + 1;
    c.day = local.tm_mday;
    c.hour = local.tm_hour;
    c.minute = local.tm_min;
    c.second = local.tm_sec;
    c.nanos = nanos;
    c.zone_minutes = (int)(local.tm_gmtoff / 60);
    return c;
}

LocalClock read_local_clock() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return local_clock_at(now.tv_sec, (int32_t)(now.tv_nsec / 1000000) * 1000000);
}

int64_t read_clock_seconds() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}
