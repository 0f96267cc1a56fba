// The date! action handler, the calendar arithmetic every date goes through
// (month lengths, day counts, normalisation of a day or month that has run
// past its range) and the `now` native. A date is a local calendar day, an
// optional local time of day and a zone; ordering and differences use UTC.
// Result dates are packed into argument 1's slot, which is answered.
#include "core/hash.h"
#include "core/datetime.h"
#include "core/error.h"
#include "core/natives.h"
#include "core/random.h"
#include "core/scan.h"
#include "core/symbols.h"
#include "core/types/handlers.h"
#include "core/mold_internal.h"
#include "core/value_hash.h"
#include "host/os_time.h"

#include <cmath>

// ---- calendar ----------------------------------------------------------------------

namespace {

constexpr int64_t DAYS_PER_400_YEARS = 146097;  // the calendar repeats every 400 years

// C++ division truncates toward zero; this takes off one when the signs differ and there is a
// remainder. So floor_div(-1, 12) is -1 and floor_mod(-1, 12) is 11, which turns month index -1
// into December of the year before.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
int64_t floor_mod(int64_t a, int64_t b) { return a - floor_div(a, b) * b; }

// Days from 1-Jan-0000 to 1-Jan of the year (year 0 is a leap year).
int64_t days_before_year(int64_t year) {
    // The three quotients count the leap days of the years before this one, year 0 included: year
    // 1 gives 365 + 1 - 1 + 1 = 366. Truncating division makes this hold only for years from 0 up.
    return 365 * year + (year + 3) / 4 - (year + 99) / 100 + (year + 399) / 400;
}

}  // namespace

bool is_leap_year(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// month_index runs from 0 to 11 and is not checked here; callers must bring it into range first.
uint32_t days_in_month(int month_index, int64_t year) {
    static const uint8_t lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month_index == 1 && is_leap_year(year)) return 29;
    return lengths[month_index];
}

uint32_t date_day_of_year(uint32_t packed) {
    static const uint16_t days_before_month[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    uint32_t month = date_month(packed);
    // Only a corrupt cell holds another month; never index past the table.
    if (month < 1) month = 1;
    if (month > 12) month = 12;
    // The table is for common years, so dates after February in a leap year get one more:
    // 1-Mar-2024 is 59 + 1 + 1 = day 61.
    uint32_t leap_day = month > 2 && is_leap_year(date_year(packed)) ? 1 : 0;
    return days_before_month[month - 1] + leap_day + date_day(packed);
}

int64_t date_day_number(uint32_t packed) {
    return days_before_year(date_year(packed)) + date_day_of_year(packed) - 1;
}

// Counts whole calendar days from b to a as the dates are written; times and zones play no part.
int32_t date_days_between(uint32_t a, uint32_t b) {
    return (int32_t)(date_day_number(a) - date_day_number(b));
}

// Takes zero-based day and month indexes that may be negative or too large, and carries the excess
// into months and years. Day index 30 of February 2023 becomes 3-Mar-2023. Years or zones outside
// the allowed range raise an overflow error.
uint32_t make_packed_date(int64_t day_index, int64_t month_index, int64_t year, int64_t zone) {
    if (zone < ZONE_UNITS_MIN || zone > ZONE_UNITS_MAX) raise_error_0(ERR_OVERFLOW);
    // The month is settled before the days, since the lengths used below depend on the month and
    // year the count starts from.
    year += floor_div(month_index, 12);
    int month = (int)floor_mod(month_index, 12);
    // Whole 400-year cycles first, so the walk below stays short whatever
    // the day index; afterwards the index is not negative.
    int64_t cycles = floor_div(day_index, DAYS_PER_400_YEARS);
    // One day before 1-Mar-2024 has index -1: one cycle back gives year 1624 and index 146096, and
    // the walks below come forward again to 29-Feb-2024.
    year += cycles * 400;
    day_index -= cycles * DAYS_PER_400_YEARS;
    // The walk can only raise the year, by up to 400, so a year below -400 cannot get back to 0
    // and one above the maximum cannot come down. Slightly negative years must pass here and are
    // checked again at the end.
    if (year < -400 || year > YEAR_MAX) raise_error_0(ERR_OVERFLOW);
    // Then whole years: a year from this month on holds the February of this
    // year when the month is January or February, of the next one otherwise.
    for (;;) {
        int64_t length = 365 + (is_leap_year(month <= 1 ? year : year + 1) ? 1 : 0);
        if (day_index < length) break;
        day_index -= length;
        ++year;
    }
    // Less than a year is left by now, so this takes at most a dozen steps; passing December
    // starts the next year.
    for (uint32_t length; day_index >= (length = days_in_month(month, year));) {
        day_index -= length;
        if (++month == 12) {
            month = 0;
            ++year;
        }
    }
    if (year < 0 || year > YEAR_MAX) raise_error_0(ERR_OVERFLOW);
    return pack_date((uint32_t)day_index + 1, (uint32_t)month + 1, (int32_t)zone, (uint32_t)year);
}

// ---- zones and UTC -----------------------------------------------------------------

namespace {

bool date_has_time(const Value* date) { return val_date_secs(date) != DATE_NO_TIME; }

// A date's UTC calendar day as a day number and, when it has a time, its UTC
// second of the day. A zone may shift the day by more than one.
struct UtcMoment {
    int64_t day;
    int64_t seconds;
    bool timed;
};

// A date without time keeps its own calendar day, with no zone applied, unless the caller asks for
// midnight; then local 0:00 is shifted by the zone like any other time.
UtcMoment utc_moment(const Value* date, bool missing_time_is_midnight) {
    uint32_t packed = val_date_packed(date);
    UtcMoment m{date_day_number(packed), 0, date_has_time(date) || missing_time_is_midnight};
    if (!m.timed) return m;
    int64_t local = date_has_time(date) ? (int64_t)val_date_secs(date) : 0;
    // Local time is UTC plus the zone, so the zone is subtracted: 23:00 at zone -2:00 is 25 hours,
    // which becomes 1:00 on the next day.
    int64_t t = local - (int64_t)date_zone(packed) * SECONDS_PER_ZONE_UNIT;
    int64_t shift = floor_div(t, SECONDS_PER_DAY);
    m.day += shift;
    m.seconds = t - shift * SECONDS_PER_DAY;
    return m;
}

}  // namespace

// The result keeps the zone field of the date although its day is now the UTC day. A date without
// time is answered unchanged.
uint32_t date_utc_day(const Value* date) {
    uint32_t packed = val_date_packed(date);
    if (!date_has_time(date)) return packed;
    int64_t t = (int64_t)val_date_secs(date) - (int64_t)date_zone(packed) * SECONDS_PER_ZONE_UNIT;
    int64_t shift = floor_div(t, SECONDS_PER_DAY);
    return make_packed_date((int64_t)date_day(packed) - 1 + shift, (int64_t)date_month(packed) - 1,
                            date_year(packed), date_zone(packed));
}

int32_t utc_time_of_day(int64_t seconds, int64_t zone) {
    return (int32_t)floor_mod(seconds - zone * SECONDS_PER_ZONE_UNIT, SECONDS_PER_DAY);
}

int compare_dates(const Value* a, const Value* b) {
    UtcMoment x = utc_moment(a, false), y = utc_moment(b, false);
    if (x.day != y.day) return x.day < y.day ? -1 : 1;
    // On the same UTC day, a date without time counts as equal to one with any time. Two timed
    // dates go on to their UTC seconds and nanoseconds.
    if (!x.timed || !y.timed) return 0;
    Value ta, tb;
    set_time(&ta, (int32_t)x.seconds, val_date_nanos(a));
    set_time(&tb, (int32_t)y.seconds, val_date_nanos(b));
    return compare_times(&ta, &tb);
}

Value* date_difference(const Value* a, const Value* b, Value* out) {
    UtcMoment x = utc_moment(a, true), y = utc_moment(b, true);
    int64_t days = x.day - y.day;
    // The limit on the days is tested before they are multiplied into seconds, so the total passed
    // to store_time stays bounded.
    if (days > DIFFERENCE_DAYS_MAX || days < -DIFFERENCE_DAYS_MAX) raise_error_0(ERR_OVERFLOW);
    int64_t nanos_a = date_has_time(a) ? val_date_nanos(a) : 0;
    int64_t nanos_b = date_has_time(b) ? val_date_nanos(b) : 0;
    return store_time(out, days * SECONDS_PER_DAY + x.seconds - y.seconds, nanos_a - nanos_b);
}

// ---- the handler ------------------------------------------------------------------------

namespace {

// A date taken apart; `store` packs it again. Seconds are DATE_NO_TIME for a
// date without time.
struct DateParts {
    int64_t day_index, month_index, year, zone, seconds, nanos;

    explicit DateParts(const Value* date) {
        uint32_t packed = val_date_packed(date);
        day_index = (int64_t)date_day(packed) - 1;
        month_index = (int64_t)date_month(packed) - 1;
        year = date_year(packed);
        zone = date_zone(packed);
        seconds = val_date_secs(date);
        nanos = val_date_nanos(date);
    }
    bool has_time() const { return seconds != DATE_NO_TIME; }

    Value* store(Value* out) {
        int64_t days = 0;
        // Brings the time back into one day and carries the rest into the date: 23:00 plus 2:00
        // becomes 1:00 with one day added. A date without time skips this, because its seconds
        // hold a marker and not a number.
        if (has_time()) normalize_time(&seconds, &nanos, &days);
        else nanos = 0;
        uint32_t packed = make_packed_date(day_index + days, month_index, year, zone);
        set_date(out, (uint32_t)seconds, (int32_t)nanos, packed);
        return out;
    }
};

[[noreturn]] void raise_date_cannot_use(int action) { raise_action_not_supported(T_DATE, action); }

Value* date_with_date(Value* args, int action) {
    const Value* second = args + add_args::value2;
    if (action == A_SUBTRACT) {
        // Subtracting dates answers a whole number of local days, unlike date_difference, which
        // answers a time worked out in UTC.
        set_integer(INT_RESULT, date_days_between(val_date_packed(args), val_date_packed(second)));
        return INT_RESULT;
    }
    int c = compare_dates(args, second);
    switch (action) {
    case A_MINIMUM:
        if (c > 0) args[add_args::value1] = args[add_args::value2];
        return args;
    case A_MAXIMUM:
        if (c < 0) args[add_args::value1] = args[add_args::value2];
        return args;
    }
    if (action >= A_SAMEQ && action <= A_LESSER_OR_EQUALQ) return logic_value(ordering_answer(action, c));
    raise_date_cannot_use(action);
}

Value* date_binary(Value* args, int action) {
    const Value* second = args + add_args::value2;
    bool moves = action == A_ADD || action == A_SUBTRACT;
    switch (val_type(second)) {
    case T_DATE: return date_with_date(args, action);
    case T_TIME:
        // A time can only be added to or subtracted from a date that has one; otherwise control
        // falls through to the answer for unlike types.
        if (moves && date_has_time(args)) {
            DateParts d(args);
            int64_t sign = action == A_ADD ? 1 : -1;
            d.seconds += sign * val_time_secs(second);
            d.nanos += sign * val_time_nanos(second);
            return d.store(args);
        }
        break;
    case T_INTEGER:
        if (moves) {
            DateParts d(args);
            // Widening before the sign is changed matters: the lowest 32-bit integer has no
            // positive counterpart in 32 bits.
            d.day_index += action == A_ADD ? val_int(second) : -(int64_t)val_int(second);
            return d.store(args);
        }
        break;
    }
    if (is_equality_action(action)) return logic_value(unlike_equality_answer(action));
    raise_date_cannot_use(action);
}

// ---- fields: 1 year, 2 month, 3 day, 4 time, 5 zone ------------------------------------

enum DateField { FIELD_NONE = 0, FIELD_YEAR, FIELD_MONTH, FIELD_DAY, FIELD_TIME, FIELD_ZONE };

// The field of a pick or poke index; FIELD_NONE outside 1 ... 5.
int date_field(const Value* index) {
    int64_t n;
    switch (val_type(index)) {
    case T_INTEGER: n = val_int(index); break;
    case T_DECIMAL: {
        double d = val_decimal(index);
        // The range is tested before the cast, because converting a huge decimal or NaN to an
        // integer is undefined. Within it the fraction is dropped, so 3.9 picks field 3.
        n = (d > -6.0 && d < 6.0) ? (int64_t)d : 0;
        break;
    }
    case T_LOGIC: n = val_logic(index) ? 1 : 2; break;
    default: raise_error_1(ERR_INVALID_ARG, index);
    }
    return (n >= FIELD_YEAR && n <= FIELD_ZONE) ? (int)n : FIELD_NONE;
}

Value* answer_integer(int64_t n) {
    set_integer(INT_RESULT, (int32_t)n);
    return INT_RESULT;
}

// A field number outside the five answers none, while poke_date_field raises an error for it.
Value* pick_date_field(const Value* date, int field) {
    uint32_t packed = val_date_packed(date);
    switch (field) {
    case FIELD_YEAR: return answer_integer(date_year(packed));
    case FIELD_MONTH: return answer_integer(date_month(packed));
    case FIELD_DAY: return answer_integer(date_day(packed));
    case FIELD_TIME:
        if (!date_has_time(date)) return NONE_VALUE;
        set_time(RESULT_VALUE, (int32_t)val_date_secs(date), val_date_nanos(date));
        return RESULT_VALUE;
    case FIELD_ZONE:
        set_time(RESULT_VALUE, date_zone(packed) * (int32_t)SECONDS_PER_ZONE_UNIT, 0);
        return RESULT_VALUE;
    }
    return NONE_VALUE;
}

// Changes argument 1 in place.
Value* poke_date_field(Value* date, int field, const Value* index, const Value* value) {
    if (field == FIELD_NONE) raise_error_1(ERR_OUT_OF_RANGE, index);
    // Changes are made to a separate copy, and `store` writes the cell only after packing has
    // succeeded, so a value out of range leaves the argument as it was.
    DateParts d(date);
    if (field <= FIELD_DAY) {
        if (!is_type(value, T_INTEGER)) raise_error_1(ERR_INVALID_ARG, value);
        int64_t n = val_int(value);
        // Out-of-range numbers are carried over: month 14 becomes February of the next year, and
        // day 0 the last day of the month before. Setting month 2 on 31-Jan-2023 gives 3-Mar-2023.
        if (field == FIELD_YEAR) d.year = n;
        else if (field == FIELD_MONTH) d.month_index = n - 1;
        else d.day_index = n - 1;
    } else if (is_none(value)) {
        // Removing the time also clears the zone; removing only the zone leaves the time as it is.
        if (field == FIELD_TIME) d.seconds = DATE_NO_TIME;
        d.zone = 0;
    } else if (is_type(value, T_TIME)) {
        if (field == FIELD_TIME) {
            d.seconds = val_time_secs(value);
            d.nanos = val_time_nanos(value);
        } else {
            // Zones are stored in half-hour units and the rest is dropped: 1:45 is stored as 1:30.
            d.zone = val_time_secs(value) / SECONDS_PER_ZONE_UNIT;
        }
    } else {
        raise_error_1(ERR_INVALID_ARG, value);
    }
    return d.store(date);
}

// 1 (Monday) ... 7; 1-Jan-0000 was a Saturday.
int64_t date_weekday(uint32_t packed) { return floor_mod(date_day_number(packed) + 5, 7) + 1; }

// The calendar day alone: no time, zone 0.
Value* store_calendar_day(Value* out, uint32_t packed) {
    set_date(out, DATE_NO_TIME, 0, pack_date(date_day(packed), date_month(packed), 0, date_year(packed)));
    return out;
}

bool is_word_named(const Value* word, const char* name) {
    // Compares canonical symbols and not the spelling, so any word that shares the canonical
    // symbol of `name` matches.
    return val_word_canon(word) == symbol_canon(intern_word(name));
}

// The path words besides the five fields.
enum DatePathWord { PATH_FIELD, PATH_JULIAN, PATH_WEEKDAY, PATH_DATE };

Value* date_path(Value* args) {
    const Value* selector = args + path_args::selector;
    Value* value = args + path_args::new_value;
    // An unset or end cell in the value slot means the path is only read. None does count as a
    // value, which is how a path can remove the time or zone.
    bool setting = !is_unset(value) && !is_end(value);
    int field = FIELD_NONE;
    DatePathWord kind = PATH_FIELD;
    if (is_type(selector, T_INTEGER)) {
        field = date_field(selector);
    } else if (is_type(selector, T_WORD)) {
        static const char* const fields[] = {"year", "month", "day", "time", "zone"};
        for (int i = 0; i < 5 && field == FIELD_NONE; ++i)
            if (is_word_named(selector, fields[i])) field = i + 1;
        if (field != FIELD_NONE) kind = PATH_FIELD;
        else if (is_word_named(selector, "julian") || is_word_named(selector, "yearday")) kind = PATH_JULIAN;
        else if (is_word_named(selector, "weekday")) kind = PATH_WEEKDAY;
        else if (is_word_named(selector, "date")) kind = PATH_DATE;
        else raise_error_1(ERR_INVALID_PATH, selector);
    } else {
        raise_error_1(ERR_INVALID_PATH, selector);
    }
    uint32_t packed = val_date_packed(args);
    switch (kind) {
    case PATH_FIELD:
        if (setting) return poke_date_field(args, field, selector, value);
        return pick_date_field(args, field);
    case PATH_JULIAN:
        // The day of the year and the weekday are worked out from the date and have no field of
        // their own, so they cannot be set.
        if (setting) raise_error_1(ERR_INVALID_PATH, selector);
        return answer_integer(date_day_of_year(packed));
    case PATH_WEEKDAY:
        if (setting) raise_error_1(ERR_INVALID_PATH, selector);
        return answer_integer(date_weekday(packed));
    case PATH_DATE:
        if (!setting) return store_calendar_day(RESULT_VALUE, packed);
        if (!is_type(value, T_DATE)) raise_error_1(ERR_INVALID_PATH, selector);
        // The packed date carries the zone too, so the day and the zone both come from the new
        // value while the time of day stays.
        set_date(args, val_date_secs(args), val_date_nanos(args), val_date_packed(value));
        return args;
    }
    raise_error_1(ERR_INVALID_PATH, selector);
}

// ---- make and to ---------------------------------------------------------------------------

int64_t block_date_number(const Value* v) {
    if (is_type(v, T_INTEGER)) return val_int(v);
    if (is_type(v, T_DECIMAL)) {
        double d = val_decimal(v);
        if (!(d > -2147483649.0 && d < 2147483648.0)) raise_error_0(ERR_OVERFLOW);
        return (int64_t)d;
    }
    raise_error_1(ERR_INVALID_ARG, v);
}

// [day month year] or [year month day] (a first number above 99 is a year),
// then optionally a time of day, then optionally a zone.
Value* date_from_block(Value* out, const Value* block_spec) {
    Value values = block_spec_values(block_spec);  // lists and past-tail positions
    const Value* spec = &values;
    uint32_t count = val_length(spec);
    const Value* item = val_block_at(spec);
    if (count < 3) raise_error_1(ERR_INVALID_ARG, spec);
    int64_t n[3];
    for (int i = 0; i < 3; ++i) n[i] = block_date_number(item + i);
    // A first number of 99 or less is the day, even if it is too large for the month: [31 2 2023]
    // makes 3-Mar-2023 when the days are carried over.
    bool year_first = n[0] > 99;
    int64_t year = year_first ? n[0] : n[2];
    int64_t day = year_first ? n[2] : n[0];
    int64_t seconds = DATE_NO_TIME, nanos = 0, zone = 0;
    uint32_t next = 3;
    if (next < count && is_type(item + next, T_TIME)) {
        seconds = val_time_secs(item + next);
        nanos = val_time_nanos(item + next);
        ++next;
        // A zone is looked for only after a time, and must be a whole number of zone units.
        // Anything else stays unread and raises the error below.
        const Value* z = item + next;
        if (next < count && is_type(z, T_TIME) && val_time_nanos(z) == 0 &&
            val_time_secs(z) % SECONDS_PER_ZONE_UNIT == 0) {
            zone = val_time_secs(z) / SECONDS_PER_ZONE_UNIT;
            ++next;
        }
    }
    if (next < count) raise_error_1(ERR_INVALID_ARG, item + next);
    int64_t days = 0;
    if (seconds != DATE_NO_TIME) normalize_time(&seconds, &nanos, &days);
    uint32_t packed = make_packed_date(day - 1 + days, n[1] - 1, year, zone);
    set_date(out, (uint32_t)seconds, (int32_t)nanos, packed);
    return out;
}

Value* date_from(const Value* spec) {
    Value* out = RESULT_VALUE;
    switch (val_type(spec)) {
    case T_DATE:
        *out = *spec;
        return out;
    case T_STRING:
        if (!scan_date(val_bytes_at(spec), val_length(spec), out)) raise_error_1(ERR_INVALID_ARG, spec);
        return out;
    default:
        if (is_block_type(val_type(spec))) return date_from_block(out, spec);
        break;
    }
    raise_error_1(ERR_INVALID_ARG, spec);
}

Value* random_date(Value* args) {
    uint32_t packed = val_date_packed(args);
    if (ref(args, random_args::seed)) {
        // With /seed no date is made: the day of the year plus the stored seconds seeds the
        // generator, so dates that agree in both give the same sequence.
        set_random_seed(date_day_of_year(packed) + val_date_secs(args));
        return UNSET_VALUE;
    }
    bool secure = ref(args, random_args::secure);
    DateParts d(args);
    // The year is used as a divisor on the next line, so year 0 cannot be drawn from.
    if (d.year == 0) raise_date_cannot_use(A_RANDOM);
    d.year = next_random(secure) % (uint32_t)d.year + 1;
    d.month_index = next_random(secure) % 12;
    // The day is drawn from 31 whatever the month, and `store` carries the excess: the 31st drawn
    // for April becomes 1 May.
    d.day_index = next_random(secure) % 31;
    if (d.has_time()) {
        // A date at 0:00 has no range to draw a time from: it keeps 0:00.
        if (d.seconds > 0) d.seconds = next_random(secure) % (uint32_t)d.seconds + 1;
        d.nanos = 0;
    }
    return d.store(args);
}

}  // namespace

// Slots: actions 1-20 (value1, value2); random (value, /seed, /secure, /only);
// pick (value, index); poke (value, index, new); path (value, selector, new
// value, or unset or end for a plain path); make and to (type, spec).
Value* date_actions(Value* args, int action) {
    // Must come first: for make and to, argument 1 can be a datatype and not a date, so only the
    // spec may be read.
    if (action == A_MAKE || action == A_TO) return date_from(args + make_args::spec);
    if (is_binary_action(action)) return date_binary(args, action);
    switch (action) {
    case A_RANDOM: return random_date(args);
    // Odd and even go by the day of the month.
    case A_ODDQ: return logic_value(date_day(val_date_packed(args)) & 1);
    case A_EVENQ: return logic_value(!(date_day(val_date_packed(args)) & 1));
    case A_PICK: return pick_date_field(args, date_field(args + pick_args::index));
    case A_FIRST: return pick_date_field(args, FIELD_YEAR);
    case A_SECOND: return pick_date_field(args, FIELD_MONTH);
    case A_THIRD: return pick_date_field(args, FIELD_DAY);
    case A_FOURTH: return pick_date_field(args, FIELD_TIME);
    case A_FIFTH: return pick_date_field(args, FIELD_ZONE);
    case A_POKE: {
        Value* index = args + poke_args::index;
        return poke_date_field(args, date_field(index), index, args + poke_args::data);
    }
    case A_PATH: return date_path(args);
    }
    raise_date_cannot_use(action);
}

// ---- now ---------------------------------------------------------------------------------

// Slots: 0 /year 1 /month 2 /day 3 /time 4 /zone 5 /date 6 /weekday 7 /yearday 8 /precise.
ZV_NATIVE(now) {
    (void)position;
    int chosen = -1;
    // Only the first eight refinements select a part and exclude one another. The ninth, /precise,
    // is left out of the loop so that it can go with any of them.
    for (int i = 0; i < 8; ++i) {
        if (!ref(args, i)) continue;
        if (chosen >= 0) raise_error_0(ERR_TOO_MANY_REFINES);
        chosen = i;
    }
    LocalClock clock = read_local_clock();
    Value* out = RESULT_VALUE;
    int64_t seconds = (int64_t)clock.hour * 3600 + clock.minute * 60 + clock.second;
    int64_t nanos = ref(args, now_args::precise) ? clock.nanos : 0;
    int64_t days = 0;
    normalize_time(&seconds, &nanos, &days);  // a leap second rolls into the next day
    // The clock's zone in minutes is turned into half-hour units, dropping any remainder.
    uint32_t packed = make_packed_date(clock.day - 1 + days, clock.month - 1, clock.year,
                                       clock.zone_minutes / 30);
    set_date(out, (uint32_t)seconds, (int32_t)nanos, packed);
    switch (chosen) {
    case 0: return answer_integer(date_year(packed));
    case 1: return answer_integer(date_month(packed));
    case 2: return answer_integer(date_day(packed));
    // `out` is the same cell that pick_date_field answers in. This works because the date's fields
    // are read before the cell is overwritten with the time.
    case 3: return pick_date_field(out, FIELD_TIME);
    case 4: return pick_date_field(out, FIELD_ZONE);
    case 5: return store_calendar_day(out, packed);
    case 6: return answer_integer(date_weekday(packed));
    case 7: return answer_integer(date_day_of_year(packed));
    }
    return out;
}

// ---- the slot row ------------------------------------------------------------------

static int compare_date_values(const Value* a, const Value* b, bool) { return compare_dates(a, b); }

extern constinit const TypeSlots date_slots = {
    .actions = date_actions,
    .mold = mold_date,
    .form = mold_date,
    .compare = compare_date_values,
    .hash = hash_date,
    .mark = MarkLayout::nothing,
};
