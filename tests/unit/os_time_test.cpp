// The local clock of a moment: the zone is the moment's own (either side of
// a daylight-saving change), and a zone between two half hours is rounded
// with the clock read in the rounded zone, so the date names the same moment.
#include "host/os_time.h"

#include <gtest/gtest.h>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// Runs the test body in a time zone and puts the old one back.
struct InZone {
    std::string saved;
    bool had;
    explicit InZone(const char* zone) {
        const char* old = std::getenv("TZ");
        had = old != nullptr;
        if (had) saved = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~InZone() {
        if (had) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
        tzset();
    }
};

constexpr int64_t NOV_14_2023_22_13_20_UTC = 1700000000;
constexpr int64_t JUL_1_2020_16_00_UTC = 1593619200;
constexpr int64_t JAN_1_2020_17_00_UTC = 1577898000;

int64_t utc_seconds_of(const LocalClock& c) {
    std::tm t{};
    t.tm_year = c.year - 1900;
    t.tm_mon = c.month - 1;
    t.tm_mday = c.day;
    t.tm_hour = c.hour;
    t.tm_min = c.minute;
    t.tm_sec = c.second;
    return (int64_t)timegm(&t) - (int64_t)c.zone_minutes * 60;
}

TEST(LocalClock, ZoneIsTheMomentsOwnInEitherSeason) {
    InZone zone("America/New_York");
    LocalClock summer = local_clock_at(JUL_1_2020_16_00_UTC, 0);
    EXPECT_EQ(summer.zone_minutes, -240);
    EXPECT_EQ(summer.hour, 12);
    LocalClock winter = local_clock_at(JAN_1_2020_17_00_UTC, 0);
    EXPECT_EQ(winter.zone_minutes, -300);
    EXPECT_EQ(winter.hour, 12);
}

TEST(LocalClock, ZoneBetweenHalfHoursIsRoundedAndTheMomentKept) {
    struct Case { const char* zone; int minutes; };
    const Case cases[] = {
        {"Asia/Kathmandu", 360},   // +5:45, a tie: away from zero
        {"Asia/Kolkata", 330},     // +5:30 stays
        {"Pacific/Chatham", 840},  // +13:45 in its summer, a tie too
        {"UTC", 0},
    };
    for (const Case& c : cases) {
        InZone zone(c.zone);
        LocalClock clock = local_clock_at(NOV_14_2023_22_13_20_UTC, 0);
        EXPECT_EQ(clock.zone_minutes, c.minutes) << c.zone;
        EXPECT_EQ(clock.zone_minutes % 30, 0) << c.zone;
        EXPECT_EQ(utc_seconds_of(clock), NOV_14_2023_22_13_20_UTC) << c.zone;
    }
}

TEST(LocalClock, RoundingCarriesIntoTheNextDay) {
    InZone zone("Asia/Kathmandu");
    // 18:14:59 UTC is 23:59:59 at +5:45, and 00:14:59 of the next day at +6:00.
    LocalClock clock = local_clock_at(NOV_14_2023_22_13_20_UTC - 4 * 3600 + 99, 0);
    EXPECT_EQ(clock.day, 15);
    EXPECT_EQ(clock.hour, 0);
    EXPECT_EQ(clock.minute, 14);
    EXPECT_EQ(clock.second, 59);
}

}  // namespace
