// The calendar and clock helpers that scripts reach only partly: day counts
// against a plain day-by-day walk, normalisation across months, years and
// 400-year cycles, zones that move the UTC day by more than one, the time
// difference of two dates with its 32-bit limit, and exact time arithmetic.
#include "core/datetime.h"
#include "test_boot.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

Value date_of(uint32_t day, uint32_t month, uint32_t year, int32_t zone = 0, uint32_t secs = DATE_NO_TIME,
              int32_t nanos = 0) {
    Value v;
    set_date(&v, secs, nanos, pack_date(day, month, zone, year));
    return v;
}

// The error code raised by the call, or -1 when it returns.
int raised_code(const std::function<void()>& call) {
    CatchFrame frame;
    try {
        call();
    } catch (const RaisedError&) {
        frame.restore();
        return val_error_code(thrown_error);
    }
    return -1;
}

class DateTimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        boot_full();
    }
};

TEST(Calendar, DayNumbersAgreeWithADayByDayWalk) {
    // Walk every day from 1-Jan-0000 to the end of 2401: each day's number is
    // one more than the last, and packing its index from 1-Jan-0000 finds it.
    uint32_t day = 1, month = 1, year = 0;
    for (int64_t n = 0; year <= 2401; ++n) {
        uint32_t packed = pack_date(day, month, 0, year);
        ASSERT_EQ(date_day_number(packed), n) << day << "-" << month << "-" << year;
        ASSERT_EQ(make_packed_date(n, 0, 0, 0), packed) << n;
        if (++day > days_in_month((int)month - 1, year)) {
            day = 1;
            if (++month > 12) { month = 1; ++year; }
        }
    }
    EXPECT_EQ(date_day_number(pack_date(1, 1, 0, 1970)), 719528);  // the Unix epoch
}

TEST(Calendar, LeapYearsAndMonthLengths) {
    struct Case { int64_t year; bool leap; };
    for (Case c : {Case{2000, true}, {2400, true}, {1900, false}, {2100, false}, {2004, true}, {2001, false},
                   {0, true}, {-4, true}, {-100, false}})
        EXPECT_EQ(is_leap_year(c.year), c.leap) << c.year;
    EXPECT_EQ(days_in_month(1, 2000), 29u);
    EXPECT_EQ(days_in_month(1, 1900), 28u);
    EXPECT_EQ(days_in_month(0, 1900), 31u);
    EXPECT_EQ(days_in_month(10, 1900), 30u);
    EXPECT_EQ(date_day_of_year(pack_date(31, 12, 0, 2000)), 366u);
    EXPECT_EQ(date_day_of_year(pack_date(31, 12, 0, 2001)), 365u);
    EXPECT_EQ(date_days_between(pack_date(1, 1, 0, 2000), pack_date(31, 12, 0, 1999)), 1);
    EXPECT_EQ(date_days_between(pack_date(31, 12, 0, 1999), pack_date(1, 1, 0, 2000)), -1);
}

TEST_F(DateTimeTest, PackingRollsMonthsAndYearsOverAndRefusesWhatDoesNotFit) {
    struct Case { int64_t day, month, year, zone; uint32_t packed; };
    const Case cases[] = {
        {30, 1, 2000, 0, pack_date(2, 3, 0, 2000)},        // 31 Feb -> 2 Mar in a leap year
        {-1, 2, 2000, 0, pack_date(29, 2, 0, 2000)},       // the day before 1 Mar
        {0, -1, 2000, 0, pack_date(1, 12, 0, 1999)},       // month index -1 is December before
        {0, 24, 2000, 0, pack_date(1, 1, 0, 2002)},
        {0, -13, 2000, 0, pack_date(1, 12, 0, 1998)},
        {146097, 0, 2000, 0, pack_date(1, 1, 0, 2400)},    // one 400-year cycle
        {-146097, 0, 2400, 0, pack_date(1, 1, 0, 2000)},
        {-1, 0, 2000, -14, pack_date(31, 12, -14, 1999)},  // the zone rides along
        {364, 0, 1, 63, pack_date(31, 12, 63, 1)},
        {30, 11, YEAR_MAX, -64, pack_date(31, 12, -64, YEAR_MAX)},
    };
    for (const Case& c : cases) {
        uint32_t got = 0;
        EXPECT_EQ(raised_code([&] { got = make_packed_date(c.day, c.month, c.year, c.zone); }), -1);
        EXPECT_EQ(got, c.packed) << c.day << " " << c.month << " " << c.year;
    }
    const Case refused[] = {
        {-1, 0, 0, 0, 0},               // before 1-Jan-0000
        {31, 11, YEAR_MAX, 0, 0},       // after 31-Dec-65535
        {0, 0, 2000, 64, 0},            // zones have 7 bits
        {0, 0, 2000, -65, 0},
        {INT32_MAX, 0, 2000, 0, 0},
        {INT32_MIN, 0, 2000, 0, 0},
        {0, INT32_MAX, 2000, 0, 0},
    };
    for (const Case& c : refused)
        EXPECT_EQ(raised_code([&] { make_packed_date(c.day, c.month, c.year, c.zone); }), 401)
            << c.day << " " << c.month << " " << c.year << " " << c.zone;
}

TEST(Times, NormalisingAlignsSignsAndMovesWholeDays) {
    struct Case { int64_t s, ns; bool with_days; int64_t want_s, want_ns, want_days; };
    const Case cases[] = {
        {1, 1500000000, false, 2, 500000000, 0},
        {1, -500000000, false, 0, 500000000, 0},
        {-1, 500000000, false, 0, -500000000, 0},
        {0, -2500000000, false, -2, -500000000, 0},
        {DATE_NO_TIME, 5, true, DATE_NO_TIME, 5, 0},
        {90000, 0, true, 3600, 0, 1},
        {-100, -5, true, 86299, 999999995, -1},
        {0, -500000000, true, 86399, 500000000, -1},
        {-86400, 0, true, 0, 0, -1},
        {-86400, -1, true, 86399, 999999999, -2},
        {172800, 0, true, 0, 0, 2},
    };
    for (const Case& c : cases) {
        int64_t s = c.s, ns = c.ns, days = 0;
        normalize_time(&s, &ns, c.with_days ? &days : nullptr);
        EXPECT_EQ(s, c.want_s) << c.s << " " << c.ns;
        EXPECT_EQ(ns, c.want_ns) << c.s << " " << c.ns;
        EXPECT_EQ(days, c.want_days) << c.s << " " << c.ns;
    }
}

TEST_F(DateTimeTest, ExactProductsAndQuotients) {
    TimeParts p = time_multiply(0, 333333333, 3);
    EXPECT_EQ(p.seconds, 0);
    EXPECT_EQ(p.nanos, 999999999);
    p = time_multiply(-1, -500000000, 2);
    EXPECT_EQ(p.seconds, -3);
    EXPECT_EQ(p.nanos, 0);
    p = time_multiply(1, 0, INT32_MAX);
    EXPECT_EQ(p.seconds, INT32_MAX);
    EXPECT_EQ(raised_code([] { time_multiply(2, 0, INT32_MAX); }), 401);
    EXPECT_EQ(raised_code([] { time_multiply(INT32_MAX, 999999999, INT32_MIN); }), 401);

    TimeParts q = time_divide(3600, 0, 0, 7, false);  // an integer divisor counts nanoseconds
    EXPECT_EQ(q.seconds, 514);
    EXPECT_EQ(q.nanos, 285714285);
    q = time_divide(3600, 0, 0, 7, true);
    EXPECT_EQ(q.seconds, 0);
    EXPECT_EQ(q.nanos, 5);
    q = time_divide(-3600, 0, 1500, 0, true);  // negative when exactly one side is
    EXPECT_EQ(q.seconds, -600);
    q = time_divide(-3600, 0, -1500, 0, true);
    EXPECT_EQ(q.seconds, 600);
    EXPECT_EQ(raised_code([] { time_divide(1, 0, 0, 0, false); }), 400);
    q = time_divide(INT32_MAX, 999999999, 0, 1, false);  // a quotient never outgrows the time
    EXPECT_EQ(q.seconds, INT32_MAX);
    EXPECT_EQ(q.nanos, 999999999);
}

TEST(Zones, UtcDayAndTimeOfDay) {
    EXPECT_EQ(utc_time_of_day(3600, 4), 82800);        // 1:00+2:00 is 23:00 UTC
    EXPECT_EQ(utc_time_of_day(82800, -4), 3600);       // 23:00-2:00 is 1:00 UTC
    EXPECT_EQ(utc_time_of_day(0, 63), 86400 - 27000);  // +31:30 reaches back past a whole day
    Value d = date_of(1, 1, 2000, 4, 3600);
    EXPECT_EQ(date_utc_day(&d), pack_date(31, 12, 4, 1999));
    Value untimed = date_of(1, 1, 2000, 4);
    EXPECT_EQ(date_utc_day(&untimed), val_date_packed(&untimed));
    Value far_east = date_of(2, 1, 2000, 63, 0);  // 0:00+31:30 is 16:30 UTC two days earlier
    EXPECT_EQ(date_utc_day(&far_east), pack_date(31, 12, 63, 1999));
}

TEST(Zones, ComparisonIsInUtc) {
    struct Case { Value a, b; int sign; };
    const Case cases[] = {
        {date_of(1, 1, 2000, 4, 3600), date_of(31, 12, 1999, 0, 82800), 0},
        {date_of(1, 1, 2000, 4, 3600), date_of(31, 12, 1999, 0, 82801), -1},
        {date_of(1, 1, 2000, 0, 3600, 1), date_of(1, 1, 2000, 0, 3600), 1},
        {date_of(1, 1, 2000), date_of(1, 1, 2000, 0, 3600), 0},       // no time: the day decides
        {date_of(2, 1, 2000, 63, 0), date_of(31, 12, 1999, 0, 59400), 0},
        {date_of(1, 1, 2000, -64, 86399), date_of(3, 1, 2000, 0, 28799), 0},
    };
    for (const Case& c : cases) {
        int got = compare_dates(&c.a, &c.b);
        EXPECT_EQ((got > 0) - (got < 0), c.sign);
        int back = compare_dates(&c.b, &c.a);
        EXPECT_EQ((back > 0) - (back < 0), -c.sign);
    }
}

TEST_F(DateTimeTest, DifferenceOfDatesAndItsLimit) {
    Value out;
    Value a = date_of(1, 1, 2000, 4, 3600);   // 23:00 UTC the day before
    Value b = date_of(31, 12, 1999, 0, 0);
    date_difference(&a, &b, &out);
    EXPECT_EQ(val_type(&out), T_TIME);
    EXPECT_EQ(val_time_secs(&out), 82800);
    date_difference(&b, &a, &out);
    EXPECT_EQ(val_time_secs(&out), -82800);

    Value untimed = date_of(2, 1, 2000);      // counts as 0:00
    Value half = date_of(1, 1, 2000, 0, 43200, 500000000);
    date_difference(&untimed, &half, &out);
    EXPECT_EQ(val_time_secs(&out), 43199);
    EXPECT_EQ(val_time_nanos(&out), 500000000);

    uint32_t base = pack_date(1, 1, 0, 2000);
    Value start, limit, past;
    set_date(&start, 0, 0, base);
    set_date(&limit, 0, 0, make_packed_date(DIFFERENCE_DAYS_MAX, 0, 2000, 0));
    set_date(&past, 0, 0, make_packed_date(DIFFERENCE_DAYS_MAX + 1, 0, 2000, 0));
    EXPECT_EQ(raised_code([&] { date_difference(&limit, &start, &out); }), -1);
    EXPECT_EQ(val_time_secs(&out), DIFFERENCE_DAYS_MAX * 86400);
    EXPECT_EQ(raised_code([&] { date_difference(&past, &start, &out); }), 401);
    EXPECT_EQ(raised_code([&] { date_difference(&start, &past, &out); }), 401);
    // Within the day limit, the seconds of the day can still leave 32 bits.
    Value late;
    set_date(&late, 86399, 0, make_packed_date(DIFFERENCE_DAYS_MAX, 0, 2000, 0));
    EXPECT_EQ(raised_code([&] { date_difference(&late, &start, &out); }), 401);
}

}  // namespace
