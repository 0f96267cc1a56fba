// The local clock from clock_gettime and localtime_r; the zone offset is the
// moment's own offset from UTC. A date's zone counts half hours, so an offset
// between two (+5:45) is rounded to the nearer one, ties away from zero, and
// the clock read in that zone: the date still names the right moment.
#include "host/os_time.h"

#include <cmath>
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
    long offset = local.tm_gmtoff;
    if (offset % 1800 != 0) {
        offset = std::lround((double)offset / 1800.0) * 1800;
        time_t shifted = t + offset;
        std::tm in_zone{};
        if (gmtime_r(&shifted, &in_zone)) local = in_zone;
        else offset = local.tm_gmtoff;
    }
    c.year = local.tm_year + 1900;
    c.month = local.tm_mon + 1;
    c.day = local.tm_mday;
    c.hour = local.tm_hour;
    c.minute = local.tm_min;
    c.second = local.tm_sec;
    c.nanos = nanos;
    c.zone_minutes = (int)(offset / 60);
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
