// Calendar and clock arithmetic of date! and time! values, shared by their
// handlers, the scanner, mold and `now`. This is the one implementation of
// month lengths, day counts and date normalisation; the C library's calendar
// functions are never used for arithmetic (they only read the clock).
// Anything that would not fit a packed date or a 32-bit time raises 401.
#pragma once

#include "core/value.h"

constexpr int64_t SECONDS_PER_DAY = 86400;
constexpr int64_t SECONDS_PER_HOUR = 3600;
constexpr int64_t SECONDS_PER_ZONE_UNIT = 1800;  // zones count half hours
constexpr int64_t NANOS_PER_SECOND = 1000000000;
constexpr int64_t ZONE_UNITS_MIN = -64, ZONE_UNITS_MAX = 63;  // 7 signed bits
constexpr int64_t YEAR_MAX = 65535;                           // 16 bits
// The largest span in days whose seconds still fit 32 bits.
constexpr int64_t DIFFERENCE_DAYS_MAX = 24855;

// ---- calendar ----------------------------------------------------------------------

bool is_leap_year(int64_t year);
// Days of month index 0-11 of the year: 28 ... 31.
uint32_t days_in_month(int month_index, int64_t year);
// 1 ... 366.
uint32_t date_day_of_year(uint32_t packed);
// Days since 1-Jan-0000 of the packed date's calendar day.
int64_t date_day_number(uint32_t packed);
// Signed calendar days from b to a (positive when a is later); zones and
// times are not looked at.
int32_t date_days_between(uint32_t a, uint32_t b);
// Packs a day index (0-based, any size or sign) in a month index (any size
// or sign) of a year, rolling whole months and years over. 401 when the
// result leaves years 0 ... 65535 or the zone leaves -64 ... 63 units.
uint32_t make_packed_date(int64_t day_index, int64_t month_index, int64_t year, int64_t zone);

// ---- zones and UTC -----------------------------------------------------------------

// The packed date of the date's UTC calendar day (its zone bits kept); a date
// without time is answered unchanged.
uint32_t date_utc_day(const Value* date);
// The UTC second of the day of a local time of day in a zone: 0 ... 86399.
int32_t utc_time_of_day(int64_t seconds, int64_t zone);
// Negative, 0 or positive: the UTC days decide, then (when both have a time)
// the UTC times of day.
int compare_dates(const Value* a, const Value* b);
// The time from b to a as a time! in `out` (a missing time counts as 0:00);
// 401 when the days between them exceed DIFFERENCE_DAYS_MAX.
Value* date_difference(const Value* a, const Value* b, Value* out);

// ---- times -------------------------------------------------------------------------

struct TimeParts {
    int64_t seconds;
    int64_t nanos;
};

// Negative, 0 or positive; 0 when either side's seconds are DATE_NO_TIME.
int compare_times(const Value* a, const Value* b);
// Brings the nanoseconds below one second and to the seconds' sign. With a
// day count, whole days move into it and the time of day ends in 0 ... 86399
// with non-negative nanoseconds. DATE_NO_TIME seconds are left alone.
void normalize_time(int64_t* seconds, int64_t* nanos, int64_t* days = nullptr);
// The exact product of a time and n; 401 when the seconds leave 32 bits.
TimeParts time_multiply(int64_t seconds, int64_t nanos, int64_t n);
// The exact quotient (or remainder) of the time's nanosecond count by the
// divisor's; negative when exactly one of the two is. 400 for a zero divisor.
TimeParts time_divide(int64_t seconds, int64_t nanos, int64_t divisor_seconds, int64_t divisor_nanos,
                      bool remainder);
// Normalises (without days) and stores a time! in `out`; 401 when the seconds
// leave 32 bits.
Value* store_time(Value* out, int64_t seconds, int64_t nanos);
