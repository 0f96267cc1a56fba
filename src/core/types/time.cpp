// The time! action handler and the exact arithmetic of times. A time is whole
// seconds plus nanoseconds of the same sign; products and quotients work on
// the one 64-bit count of nanoseconds, so they are exact, and a result whose
// seconds leave 32 bits raises 401 instead of wrapping. New times go to the
// general result cell; poke and a set-path change argument 1's slot.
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

#include <cmath>

namespace {

// Negating inside uint64_t keeps the lowest int64_t defined: its magnitude, 2^63, has no signed
// counterpart.
uint64_t magnitude(int64_t n) { return n < 0 ? 0 - (uint64_t)n : (uint64_t)n; }

// The nanosecond count of a time, T = |seconds| * 10^9 + |nanoseconds|.
uint64_t nanosecond_count(int64_t seconds, int64_t nanos) {
    // Seconds are at most 2^31 in magnitude for a stored time, so the product stays near 2.1 *
    // 10^18 and fits 64 bits. The sign is dropped here; callers take it from is_negative_time. For
    // example, -1 s and -500000000 ns count 1500000000.
    return magnitude(seconds) * (uint64_t)NANOS_PER_SECOND + magnitude(nanos);
}

// Either part may carry the sign alone, since the other can be 0: minus half a second is 0 s and
// -500000000 ns. The test relies on the two parts never having opposite signs.
bool is_negative_time(int64_t seconds, int64_t nanos) { return seconds < 0 || nanos < 0; }

// Turns an unsigned count back into a time. The range is checked while the value is still 128 bits
// wide, before the narrowing casts, and the sign goes onto both parts so that they agree. The
// limit is the same for both signs, so a negative result stops at -2147483647 seconds.
TimeParts split_count(unsigned __int128 count, bool negative) {
    unsigned __int128 seconds = count / NANOS_PER_SECOND;
    if (seconds > INT32_MAX) raise_error_0(ERR_OVERFLOW);
    TimeParts t{(int64_t)seconds, (int64_t)(count % NANOS_PER_SECOND)};
    if (negative) { t.seconds = -t.seconds; t.nanos = -t.nanos; }
    return t;
}

// normalize_time without the no-time marker: a time! result of exactly
// 0x7FFFFFFF seconds is a time like any other.
void align_time(int64_t* seconds, int64_t* nanos, int64_t* days) {
    int64_t s = *seconds, ns = *nanos;
    // Moves whole seconds out of the nanoseconds. Division truncates towards zero, so the rest
    // keeps the sign of ns: 1 s and -1500000000 ns become 0 s and -500000000 ns.
    if (ns >= NANOS_PER_SECOND || ns <= -NANOS_PER_SECOND) {
        s += ns / NANOS_PER_SECOND;
        ns %= NANOS_PER_SECOND;
    }
    // Opposite signs are settled by lending one second: 2 s and -300000000 ns become 1 s and
    // 700000000 ns. With s at 0 there is nothing to settle, and ns keeps its own sign.
    if (s < 0 && ns > 0) { s += 1; ns -= NANOS_PER_SECOND; }
    else if (s > 0 && ns < 0) { s -= 1; ns += NANOS_PER_SECOND; }
    // With a day count the result is a time of day, which may not be negative; without one
    // (store_time passes nullptr) a negative time stays as it is.
    if (days) {
        *days += s / SECONDS_PER_DAY;
        s %= SECONDS_PER_DAY;
        // A negative rest borrows a day: -1 s becomes day -1 and the last second of that day. If
        // ns is negative too, it borrows a second from the s just raised, so both parts end up
        // zero or more.
        if (s < 0 || ns < 0) {
            *days -= 1;
            s += SECONDS_PER_DAY;
            if (ns < 0) { s -= 1; ns += NANOS_PER_SECOND; }
        }
    }
    *seconds = s;
    *nanos = ns;
}

}  // namespace

// The marker for a date without a time must pass through untouched; aligning it would turn it into
// a real time and shift the day count.
void normalize_time(int64_t* seconds, int64_t* nanos, int64_t* days) {
    if (*seconds != DATE_NO_TIME) align_time(seconds, nanos, days);
}

Value* store_time(Value* out, int64_t seconds, int64_t nanos) {
    // Aligning comes before the range check because the carry can push seconds over the limit:
    // 2147483647 s and 1000000000 ns become 2147483648 s and raise. The output cell is written
    // last, so a failing poke leaves the old time in place.
    align_time(&seconds, &nanos, nullptr);
    if (seconds < INT32_MIN || seconds > INT32_MAX) raise_error_0(ERR_OVERFLOW);
    set_time(out, (int32_t)seconds, (int32_t)nanos);
    return out;
}

int compare_times(const Value* a, const Value* b) {
    int32_t sa = val_time_secs(a), sb = val_time_secs(b);
    if ((uint32_t)sa == DATE_NO_TIME || (uint32_t)sb == DATE_NO_TIME) return 0;
    if (sa != sb) return sa < sb ? -1 : 1;
    // Nanoseconds decide only between equal seconds. Since they share the sign of the seconds,
    // plain order is right for negative times too: -1.7 s has -700000000 ns and sorts below -1.2 s
    // with -200000000 ns.
    int32_t na = val_time_nanos(a), nb = val_time_nanos(b);
    return na < nb ? -1 : na > nb ? 1 : 0;
}

TimeParts time_multiply(int64_t seconds, int64_t nanos, int64_t n) {
    // A count of up to 2.1 * 10^18 times a 32-bit factor needs more than 64 bits, so the product
    // is formed in 128 and split_count judges the exact value.
    unsigned __int128 product = (unsigned __int128)nanosecond_count(seconds, nanos) * magnitude(n);
    return split_count(product, is_negative_time(seconds, nanos) != (n < 0));
}

// Divides one nanosecond count by the other. The quotient is a bare number returned in the form of
// a time: 6 s by 2 s gives 0 s and 3 ns, meaning 3. Quotient and remainder both turn negative when
// the operands' signs differ, so 5 s by -3 s leaves -2 s, where C++ % would follow the dividend.
TimeParts time_divide(int64_t seconds, int64_t nanos, int64_t divisor_seconds, int64_t divisor_nanos,
                      bool remainder) {
    uint64_t t = nanosecond_count(seconds, nanos);
    uint64_t d = nanosecond_count(divisor_seconds, divisor_nanos);
    if (d == 0) raise_error_0(ERR_ZERO_DIVIDE);
    bool negative = is_negative_time(seconds, nanos) != is_negative_time(divisor_seconds, divisor_nanos);
    return split_count(remainder ? t % d : t / d, negative);
}

namespace {

// Each answer overwrites the same shared result cell, so a caller needing an earlier answer must
// copy it first.
Value* answer_time(int64_t seconds, int64_t nanos) { return store_time(RESULT_VALUE, seconds, nanos); }
Value* answer_time(TimeParts t) { return answer_time(t.seconds, t.nanos); }

[[noreturn]] void raise_time_cannot_use(int action) { raise_action_not_supported(T_TIME, action); }

// Whole seconds of a decimal, 401 when they leave 32 bits.
int64_t whole_seconds(double d) {
    // The negated test also catches NaN, which fails both comparisons. The open bounds admit
    // values such as -2147483648.9, which truncate into 32 bits.
    if (!(d > -2147483649.0 && d < 2147483648.0)) raise_error_0(ERR_OVERFLOW);
    return (int64_t)d;
}

// A nanosecond count held in a double, split into whole seconds and
// nanoseconds (both truncated). The split runs in long double, where both
// parts of every count below 2^31 seconds are exact.
Value* answer_decimal_count(double count) {
    // Catches an infinite product or quotient, and a NaN operand, before anything is converted to
    // an integer.
    if (!std::isfinite(count)) raise_error_0(ERR_OVERFLOW);
    long double seconds = truncl((long double)count / NANOS_PER_SECOND);
    if (!(seconds > -2147483649.0L && seconds < 2147483648.0L)) raise_error_0(ERR_OVERFLOW);
    long double nanos = truncl((long double)count - seconds * NANOS_PER_SECOND);
    return answer_time((int64_t)seconds, (int64_t)nanos);
}

Value* time_with_time(Value* args, int action, int64_t s, int64_t ns) {
    const Value* second = args + add_args::value2;
    int64_t s2 = val_time_secs(second), ns2 = val_time_nanos(second);
    switch (action) {
    case A_ADD: return answer_time(s + s2, ns + ns2);
    case A_SUBTRACT: return answer_time(s - s2, ns - ns2);
    case A_DIVIDE: {
        TimeParts q = time_divide(s, ns, s2, ns2, false);
        // Puts the split quotient back together as one number, since time by time answers an
        // integer: 90 s by 60 s gives 1. A large ratio such as 10 s by 3 ns, 3333333333, does not
        // fit an integer and raises.
        int64_t n = q.seconds * NANOS_PER_SECOND + q.nanos;
        if (n < INT32_MIN || n > INT32_MAX) raise_error_0(ERR_OVERFLOW);
        set_integer(INT_RESULT, (int32_t)n);
        return INT_RESULT;
    }
    case A_REMAINDER: return answer_time(time_divide(s, ns, s2, ns2, true));
    case A_MINIMUM:
    case A_MAXIMUM: {
        int c = compare_times(args, second);
        // On a tie the first argument is kept.
        bool keep_first = action == A_MINIMUM ? c <= 0 : c >= 0;
        *RESULT_VALUE = keep_first ? args[add_args::value1] : args[add_args::value2];
        return RESULT_VALUE;
    }
    }
    if (action >= A_SAMEQ && action <= A_LESSER_OR_EQUALQ)
        return logic_value(ordering_answer(action, compare_times(args, second)));
    // A product of two times has no case above, so multiplying ends here.
    raise_time_cannot_use(action);
}

// An integer means seconds when added or subtracted, a plain factor in a product, and nanoseconds
// as a divisor. So 10 s divided by 4 is 10^10 / 4 = 2500000000 counts, or 2.5 s. A divisor of 0
// raises inside time_divide.
Value* time_with_integer(Value* args, int action, int64_t s, int64_t ns) {
    int64_t n = val_int(args + add_args::value2);
    switch (action) {
    case A_ADD: return answer_time(s + n, ns);
    case A_SUBTRACT: return answer_time(s - n, ns);
    case A_MULTIPLY: return answer_time(time_multiply(s, ns, n));
    // An integer divisor is a count of nanoseconds, so the time is divided by n.
    case A_DIVIDE: return answer_time(time_divide(s, ns, 0, n, false));
    // The remainder is taken on nanoseconds, not seconds: 1 s by 3 leaves 10^9 % 3 = 1 ns.
    case A_REMAINDER: return answer_time(time_divide(s, ns, 0, n, true));
    }
    // Comparing for equality with an unlike type gets an answer; ordering, minimum and maximum
    // against an integer raise below.
    if (is_equality_action(action)) return logic_value(unlike_equality_answer(action));
    raise_time_cannot_use(action);
}

Value* time_with_decimal(Value* args, int action, int64_t s, int64_t ns) {
    double x = val_decimal(args + add_args::value2);
    // The count as a double is exact up to 2^53 ns, about 104 days; beyond that, products and
    // quotients with a decimal are rounded. Adding and subtracting do not use it.
    double t = (double)s * NANOS_PER_SECOND + (double)ns;
    switch (action) {
    case A_ADD:
    case A_SUBTRACT: {
        double whole;
        // Both results of modf carry the sign of x, so -1.5 gives -1 and -0.5. The sum is then
        // done on integers, which keeps the time's own nanoseconds exact. Opposite signs are left
        // to store_time: 1 s plus -0.25 is 1 s and -250000000 ns, stored as 0 s and 750000000 ns.
        double fraction = std::modf(x, &whole);
        int64_t add_seconds = whole_seconds(whole);
        int64_t add_nanos = (int64_t)(fraction * NANOS_PER_SECOND);
        if (action == A_ADD) return answer_time(s + add_seconds, ns + add_nanos);
        return answer_time(s - add_seconds, ns - add_nanos);
    }
    case A_MULTIPLY: return answer_decimal_count(t * x);
    case A_DIVIDE:
        // Without this test the division would give infinity or NaN and be reported as an overflow
        // instead of a zero divide.
        if (x == 0.0) raise_error_0(ERR_ZERO_DIVIDE);
        return answer_decimal_count(t / x);
    case A_REMAINDER:
        if (x == 0.0) raise_error_0(ERR_ZERO_DIVIDE);
        return answer_decimal_count(std::fmod(t, x));
    }
    if (is_equality_action(action)) return logic_value(unlike_equality_answer(action));
    raise_time_cannot_use(action);
}

Value* time_binary(Value* args, int action) {
    int64_t s = val_time_secs(args), ns = val_time_nanos(args);
    switch (val_type(args + add_args::value2)) {
    case T_TIME: return time_with_time(args, action, s, ns);
    case T_INTEGER: return time_with_integer(args, action, s, ns);
    case T_DECIMAL: return time_with_decimal(args, action, s, ns);
    case T_DATE:
        // Time plus date is handed to the date handler, which expects the date first, so the two
        // argument slots are swapped in place. The other actions on a date fall through to the
        // equality answer or the error.
        if (action == A_ADD) {
            Value time = args[add_args::value1];
            args[add_args::value1] = args[add_args::value2];
            args[add_args::value2] = time;
            return date_actions(args, action);
        }
        break;
    }
    if (is_equality_action(action)) return logic_value(unlike_equality_answer(action));
    raise_time_cannot_use(action);
}

// ---- fields: 1 hour, 2 minute, 3 second ------------------------------------------------

enum TimeField { FIELD_NONE = 0, FIELD_HOUR, FIELD_MINUTE, FIELD_SECOND };

// The field of a pick or poke index; FIELD_NONE outside 1 ... 3.
int time_field(const Value* index) {
    int64_t n;
    switch (val_type(index)) {
    case T_INTEGER: n = val_int(index); break;
    case T_DECIMAL: {
        double d = val_decimal(index);
        // The bounds keep the cast defined for huge values and NaN, which become 0 and so no
        // field. Inside them the index truncates: 3.9 picks the seconds, 0.9 nothing.
        n = (d > -4.0 && d < 4.0) ? (int64_t)d : 0;
        break;
    }
    // True stands for the first field and false for the second.
    case T_LOGIC: n = val_logic(index) ? 1 : 2; break;
    default: raise_error_1(ERR_INVALID_ARG, index);
    }
    return (n >= FIELD_HOUR && n <= FIELD_SECOND) ? (int)n : FIELD_NONE;
}

// Division truncates towards zero, so the fields of a negative time are negative: -5400 s has hour
// -1 and minute -30. The second is answered as a decimal even when whole; 90 s and 500000000 ns
// give 30.5. FIELD_NONE answers none.
Value* pick_time_field(const Value* time, int field) {
    int32_t s = val_time_secs(time);
    switch (field) {
    case FIELD_HOUR: set_integer(INT_RESULT, s / 3600); return INT_RESULT;
    case FIELD_MINUTE: set_integer(INT_RESULT, (s % 3600) / 60); return INT_RESULT;
    case FIELD_SECOND:
        set_decimal(RESULT_VALUE, (double)(s % 60) + val_time_nanos(time) * 1e-9);
        return RESULT_VALUE;
    }
    return NONE_VALUE;
}

// Changes argument 1 in place.
Value* poke_time_field(Value* time, const Value* index, const Value* value) {
    int field = time_field(index);
    // An index that pick answers with none is an error for poke.
    if (field == FIELD_NONE) raise_error_1(ERR_OUT_OF_RANGE, index);
    int64_t s = val_time_secs(time), ns = val_time_nanos(time);
    bool is_integer = is_type(value, T_INTEGER);
    // A decimal is accepted for the seconds alone; hour and minute need an integer.
    if (!is_integer && !(field == FIELD_SECOND && is_type(value, T_DECIMAL))) raise_error_1(ERR_INVALID_ARG, value);
    switch (field) {
    // The part below the hour is kept: 1:30 with hour 3 is 10800 + 1800 = 12600 s. The 64-bit cast
    // matters, as a 32-bit hour count times 3600 can overflow.
    case FIELD_HOUR: s = (int64_t)val_int(value) * 3600 + s % 3600; break;
    // Adds the difference between the new and old minute, leaving hour and seconds alone. The
    // value is not held to 59: 1:30 with minute 90 is 5400 + 60 * 60 = 9000 s, or 2:30.
    case FIELD_MINUTE: s += ((int64_t)val_int(value) - (s % 3600) / 60) * 60; break;
    default:
        if (is_integer) {
            // Replaces the seconds within the minute: 90 s with second 5 is 90 + 5 - 30 = 65 s. An
            // integer also drops the fraction, while a decimal brings its own.
            s += (int64_t)val_int(value) - s % 60;
            ns = 0;
        } else {
            double whole;
            double fraction = std::modf(val_decimal(value), &whole);
            s += whole_seconds(whole) - s % 60;
            ns = (int64_t)(fraction * NANOS_PER_SECOND);
        }
        break;
    }
    return store_time(time, s, ns);
}

bool is_word_named(const Value* word, const char* name) {
    // Canonical symbols are compared, so letter case and aliases make no difference.
    return val_word_canon(word) == symbol_canon(intern_word(name));
}

// The path selector as a field index: hour, minute, second or an integer.
const Value* path_index(const Value* selector, Value* scratch) {
    // An integer passes through unchecked; time_field judges its range later.
    if (is_type(selector, T_INTEGER)) return selector;
    if (is_type(selector, T_WORD)) {
        static const char* const names[] = {"hour", "minute", "second"};
        for (int i = 0; i < 3; ++i)
            if (is_word_named(selector, names[i])) {
                // The order of the names must match the TimeField values, as i + 1 becomes the
                // field. The caller owns scratch and must keep it alive while it uses the returned
                // pointer.
                set_integer(scratch, i + 1);
                return scratch;
            }
    }
    raise_error_1(ERR_INVALID_PATH, selector);
}

// ---- make and to ---------------------------------------------------------------------------

Value* time_from_decimal(double d) {
    double whole;
    double fraction = std::modf(d, &whole);
    return answer_time(whole_seconds(whole), (int64_t)(fraction * NANOS_PER_SECOND));
}

Value* time_from_block(const Value* block_spec) {
    Value values = block_spec_values(block_spec);  // lists and past-tail positions
    const Value* spec = &values;
    uint32_t count = val_length(spec);
    const Value* item = val_block_at(spec);
    // The error names the first surplus item.
    if (count > 3) raise_error_1(ERR_INVALID_ARG, item + 3);
    int64_t seconds = 0, nanos = 0;
    // Items are weighted by position and summed with their own signs: [1 30 15] is 3600 + 1800 +
    // 15 = 5415 s, and [-1 30] is -1800 s. Missing items count as 0, so an empty block gives a
    // zero time.
    static const int64_t unit[3] = {3600, 60, 1};
    for (uint32_t i = 0; i < count; ++i) {
        if (is_type(item + i, T_INTEGER)) {
            seconds += (int64_t)val_int(item + i) * unit[i];
        } else if (i == 2 && is_type(item + i, T_DECIMAL)) {
            double whole;
            double fraction = std::modf(val_decimal(item + i), &whole);
            seconds += whole_seconds(whole);
            nanos = (int64_t)(fraction * NANOS_PER_SECOND);
        } else {
            raise_error_1(ERR_INVALID_ARG, item + i);
        }
    }
    return answer_time(seconds, nanos);
}

Value* time_from(const Value* spec) {
    switch (val_type(spec)) {
    case T_NONE: return answer_time(0, 0);
    case T_TIME: return answer_time(val_time_secs(spec), val_time_nanos(spec));
    case T_INTEGER: return answer_time(val_int(spec), 0);
    case T_DECIMAL: return time_from_decimal(val_decimal(spec));
    case T_STRING: {
        Value scanned;
        uint32_t length = val_length(spec);
        const uint8_t* text = val_bytes_at(spec);
        const uint8_t* end = scan_time(text, length, &scanned);
        // The scanner must consume the whole string; text with anything left over answers none
        // rather than an error.
        if (!end || end != text + length) return NONE_VALUE;
        return answer_time(val_time_secs(&scanned), val_time_nanos(&scanned));
    }
    default:
        if (is_block_type(val_type(spec))) return time_from_block(spec);
        break;
    }
    raise_error_1(ERR_INVALID_ARG, spec);
}

Value* random_time(Value* args) {
    int32_t s = val_time_secs(args);
    if (ref(args, random_args::seed)) {
        // The seed is the whole seconds; the nanoseconds play no part.
        set_random_seed((uint32_t)s);
        return UNSET_VALUE;
    }
    // The draw is made on whole seconds, so a time of less than one second is refused. The
    // nanoseconds of the argument are carried over unchanged.
    if (s == 0) raise_time_cannot_use(A_RANDOM);
    // A negative time draws from its own range, s ... -1.
    return answer_time(random_up_to(s, ref(args, random_args::secure)), val_time_nanos(args));
}

}  // namespace

// Slots: actions 1-20 (value1, value2); random (value, /seed, /secure, /only);
// pick (value, index); poke (value, index, new); path (value, selector, new
// value, or unset or end for a plain path); make and to (type, spec).
Value* time_actions(Value* args, int action) {
    // This must come before the reads below, because for make and to argument 1 is the target type
    // and need not hold a time.
    if (action == A_MAKE || action == A_TO) return time_from(args + make_args::spec);
    if (is_binary_action(action)) return time_binary(args, action);
    int64_t s = val_time_secs(args), ns = val_time_nanos(args);
    switch (action) {
    // Both parts change sign to stay in agreement. In 64 bits the lowest 32-bit value can be
    // negated, and store_time then raises on it.
    case A_NEGATE: return answer_time(-s, -ns);
    case A_ABSOLUTE: return answer_time(s < 0 ? -s : s, ns < 0 ? -ns : ns);
    case A_RANDOM: return random_time(args);
    // A time with a fraction of a second is neither odd nor even. The low bit also works for
    // negative seconds: -3 & 1 is 1.
    case A_ODDQ: return logic_value(ns == 0 && (s & 1));
    case A_EVENQ: return logic_value(ns == 0 && !(s & 1));
    case A_NEGATIVEQ: return logic_value(s < 0 || ns < 0);
    case A_POSITIVEQ: return logic_value(s > 0 || (s == 0 && ns > 0));
    case A_ZEROQ: return logic_value(s == 0 && ns == 0);
    case A_PICK: return pick_time_field(args, time_field(args + pick_args::index));
    case A_FIRST: return pick_time_field(args, FIELD_HOUR);
    case A_SECOND: return pick_time_field(args, FIELD_MINUTE);
    case A_THIRD: return pick_time_field(args, FIELD_SECOND);
    case A_POKE: return poke_time_field(args, args + poke_args::index, args + poke_args::data);
    case A_PATH: {
        // Lives here because path_index may answer a pointer to it, which both the read and the
        // write below use.
        Value scratch;
        const Value* index = path_index(args + path_args::selector, &scratch);
        if (is_plain_path_step(args)) return pick_time_field(args, time_field(index));
        return poke_time_field(args, index, args + path_args::new_value);
    }
    }
    raise_time_cannot_use(action);
}

// ---- the slot row ------------------------------------------------------------------

static int compare_time_values(const Value* a, const Value* b, bool) { return compare_times(a, b); }

// The extern gives this const object external linkage, so that the table of rows can refer to it,
// and constinit makes its value ready before any constructor copies it.
extern constinit const TypeSlots time_slots = {
    .actions = time_actions,
    .mold = mold_time,
    .form = mold_time,
    .compare = compare_time_values,
    .hash = hash_time,
    .mark = MarkLayout::nothing,
};
