// The pair! action handler: two signed 32-bit coordinates, x then y.
// Arithmetic that leaves 32 bits raises 401 rather than wrapping; pairs order
// by y before x, but only compare_values orders them (the ordering actions
// refuse). New pairs go to the general result cell; poke and a set-path change
// argument 1's slot, which the evaluator writes back into the path's origin.
#include "core/hash.h"
#include "core/natives.h"
#include "core/error.h"
#include "core/random.h"
#include "core/scan.h"
#include "core/symbols.h"
#include "core/types/handlers.h"
#include "core/mold_internal.h"
#include "core/value_hash.h"

#include <cmath>

// Compares, computes, picks, pokes and builds pairs for the evaluator. The handler at the end of
// the file looks at the second operand's type first for two-operand actions and hands the work to
// the pair or number helper, while the other actions are answered in its own switch. Coordinates
// are widened to 64 bits before any arithmetic, and new pairs pass through one range check before
// the result cell is written. Picks and path steps turn their selector into field 1 or 2 before
// touching the pair.
int compare_pairs(const Value* a, const Value* b) {
    int32_t ya = val_pair_y(a), yb = val_pair_y(b);
    if (ya != yb) return ya < yb ? -1 : 1;
    int32_t xa = val_pair_x(a), xb = val_pair_x(b);
    return xa < xb ? -1 : xa > xb ? 1 : 0;
}

namespace {

// The test works because callers compute in 64 bits: 2147483647 + 1 arrives as 2147483648 and
// raises, where a 32-bit sum would already have overflowed.
int32_t checked(int64_t n) {
    if (n < INT32_MIN || n > INT32_MAX) raise_error_0(ERR_OVERFLOW);
    return (int32_t)n;
}

// The bounds are open and one beyond the 32-bit range, so a fraction at the edge still truncates
// into it: 2147483647.9 gives 2147483647 and -2147483648.9 gives -2147483648. The negated test
// also catches NaN, for which both comparisons are false; casting it would be undefined.
int32_t truncate_decimal(double d) {
    if (!(d > -2147483649.0 && d < 2147483648.0)) raise_error_0(ERR_OVERFLOW);
    return (int32_t)d;
}

// Both coordinates are checked before set_pair runs, so an overflow in either leaves the result
// cell as it was. The answer lasts only until the next use of that shared cell.
Value* answer_pair(int64_t x, int64_t y) {
    set_pair(RESULT_VALUE, checked(x), checked(y));
    return RESULT_VALUE;
}

[[noreturn]] void raise_pair_type_error(const Value* second) {
    raise_type_error(ERR_EXPECT_SET, T_PAIR, val_type(second));
}

int64_t quotient(int64_t a, int64_t b) {
    if (b == 0) raise_error_0(ERR_ZERO_DIVIDE);
    return a / b;  // in 64 bits INT32_MIN / -1 fits, and meets the range check
}

// The operands are 64-bit here too, so INT32_MIN % -1 is a defined 0. The sign follows the
// dividend: -7 % 3 is -1.
int64_t remainder_of(int64_t a, int64_t b) {
    if (b == 0) raise_error_0(ERR_ZERO_DIVIDE);
    return a % b;
}

// Works coordinate by coordinate on two pairs. The largest product, INT32_MIN squared, is 2 to the
// 62nd and fits in 64 bits, so answer_pair sees the true value.
Value* pair_with_pair(Value* args, int action) {
    int64_t x = val_pair_x(args), y = val_pair_y(args);
    int64_t bx = val_pair_x(args + add_args::value2), by = val_pair_y(args + add_args::value2);
    switch (action) {
    case A_ADD: return answer_pair(x + bx, y + by);
    case A_SUBTRACT: return answer_pair(x - bx, y - by);
    case A_MULTIPLY: return answer_pair(x * bx, y * by);
    case A_DIVIDE:
        // One zero coordinate refuses the whole division: 6x8 divided by 2x0 raises and gives no
        // partial pair.
        if (bx == 0 || by == 0) raise_error_0(ERR_ZERO_DIVIDE);
        return answer_pair(quotient(x, bx), quotient(y, by));
    case A_REMAINDER:
        if (bx == 0 || by == 0) raise_error_0(ERR_ZERO_DIVIDE);
        return answer_pair(remainder_of(x, bx), remainder_of(y, by));
    case A_SAMEQ:
    case A_EQUALQ:
    case A_STRICT_EQUALQ: return logic_value(x == bx && y == by);
    case A_NOT_EQUALQ:
    case A_STRICT_NOT_EQUALQ: return logic_value(x != bx || y != by);
    // Each coordinate is chosen on its own, so the answer can differ from both operands: the
    // minimum of 1x9 and 5x2 is 1x2.
    case A_MINIMUM: return answer_pair(x < bx ? x : bx, y < by ? y : by);
    case A_MAXIMUM: return answer_pair(x > bx ? x : bx, y > by ? y : by);
    }
    raise_pair_type_error(args + add_args::value2);  // ordering, power and the bitwise actions
}

// A decimal result coordinate, truncated; 401 when it leaves 32 bits.
int64_t scaled(double r) { return truncate_decimal(std::trunc(r)); }

// Applies one number to both coordinates. Multiply and divide use a decimal with its fraction;
// add, subtract and remainder truncate it first, so 3x4 + 1.9 is 4x5 while 5x5 * 1.5 is 7x7.
Value* pair_with_number(Value* args, int action) {
    int64_t x = val_pair_x(args), y = val_pair_y(args);
    const Value* second = args + add_args::value2;
    bool is_decimal = is_type(second, T_DECIMAL);
    double d = is_decimal ? val_decimal(second) : (double)val_int(second);
    // Other actions are settled before the number is converted, so comparing a pair with a huge
    // decimal gets the unlike-types answer instead of an overflow error.
    switch (action) {
    case A_ADD:
    case A_SUBTRACT:
    case A_MULTIPLY:
    case A_DIVIDE:
    case A_REMAINDER: break;
    default:
        if (is_equality_action(action)) return logic_value(unlike_equality_answer(action));
        raise_pair_type_error(second);
    }
    if (is_decimal && action == A_MULTIPLY) return answer_pair(scaled(x * d), scaled(y * d));
    if (is_decimal && action == A_DIVIDE) {
        // Without this test x / 0.0 would be infinite or NaN, and scaled would report an overflow
        // instead of a division by zero.
        if (d == 0.0) raise_error_0(ERR_ZERO_DIVIDE);
        return answer_pair(scaled(x / d), scaled(y / d));
    }
    // Truncation can produce a zero divisor: a remainder by 0.5 becomes a remainder by 0 and
    // raises the zero-divide error.
    int64_t n = is_decimal ? truncate_decimal(d) : val_int(second);
    switch (action) {
    case A_ADD: return answer_pair(x + n, y + n);
    case A_SUBTRACT: return answer_pair(x - n, y - n);
    case A_MULTIPLY: return answer_pair(x * n, y * n);
    case A_DIVIDE: return answer_pair(quotient(x, n), quotient(y, n));
    default: return answer_pair(remainder_of(x, n), remainder_of(y, n));
    }
}

// Field 1 (x) or 2 (y) of a pick or poke index; 0 outside them.
int pair_field(const Value* index) {
    int64_t n;
    switch (val_type(index)) {
    case T_INTEGER: n = val_int(index); break;
    case T_DECIMAL: {
        double d = val_decimal(index);
        // The window keeps the cast within range and sends NaN to 0. Inside it the fraction is
        // dropped, so 1.9 means field 1, 2.9 means field 2 and 0.5 means no field.
        n = (d > -3.0 && d < 3.0) ? (int64_t)d : 0;
        break;
    }
    case T_LOGIC: n = val_logic(index) ? 1 : 2; break;
    default: raise_error_1(ERR_INVALID_ARG, index);
    }
    return (n == 1 || n == 2) ? (int)n : 0;
}

// Field 0 answers none, so picking outside the pair is not an error, whereas poke_coordinate
// raises for the same index. Coordinates go to the integer result cell, not the cell used for new
// pairs.
Value* pick_coordinate(const Value* pair, int field) {
    if (field == 0) return NONE_VALUE;
    set_integer(INT_RESULT, field == 1 ? val_pair_x(pair) : val_pair_y(pair));
    return INT_RESULT;
}

// Changes argument 1 in place.
Value* poke_coordinate(Value* pair, const Value* index, const Value* value) {
    int field = pair_field(index);
    if (field == 0) raise_error_1(ERR_OUT_OF_RANGE, index);
    int32_t n;
    // The new value is converted before the pair is written, so a wrong type or an overflow leaves
    // the pair unchanged.
    if (is_type(value, T_INTEGER)) n = val_int(value);
    else if (is_type(value, T_DECIMAL)) n = truncate_decimal(val_decimal(value));
    else raise_error_1(ERR_INVALID_ARG, value);
    // set_pair writes both coordinates, so the one that is not poked is read back and passed
    // along.
    if (field == 1) set_pair(pair, n, val_pair_y(pair));
    else set_pair(pair, val_pair_x(pair), n);
    return pair;
}

// The path selector as a field: the words x and y, or an integer.
const Value* path_index(const Value* selector, Value* scratch) {
    // An integer passes through unchecked; the later step decides what 3 means, none for a plain
    // path and an error for a set-path.
    if (is_type(selector, T_INTEGER)) return selector;
    if (is_type(selector, T_WORD)) {
        uint32_t canon = val_word_canon(selector);
        // The answer may point into the caller's scratch cell, which must therefore outlive the
        // use of the index.
        if (canon == symbol_canon(intern_word("x"))) { set_integer(scratch, 1); return scratch; }
        if (canon == symbol_canon(intern_word("y"))) { set_integer(scratch, 2); return scratch; }
    }
    raise_error_1(ERR_INVALID_PATH, selector);
}

int32_t block_coordinate(const Value* v) {
    if (is_type(v, T_INTEGER)) return val_int(v);
    if (is_type(v, T_DECIMAL)) return truncate_decimal(val_decimal(v));
    raise_error_1(ERR_INVALID_ARG, v);
}

// Serves both make and to. A single number fills both coordinates, so 5 gives 5x5, and none gives
// 0x0.
Value* pair_from(const Value* spec) {
    switch (val_type(spec)) {
    case T_NONE: return answer_pair(0, 0);
    case T_PAIR: return answer_pair(val_pair_x(spec), val_pair_y(spec));
    case T_INTEGER: return answer_pair(val_int(spec), val_int(spec));
    case T_DECIMAL: {
        int32_t n = truncate_decimal(val_decimal(spec));
        return answer_pair(n, n);
    }
    case T_STRING: {
        Value scanned;
        // A string that does not scan as a pair leaves the switch and raises at the end, naming
        // the original spec.
        if (scan_pair_token(val_bytes_at(spec), val_length(spec), &scanned) && is_type(&scanned, T_PAIR))
            return answer_pair(val_pair_x(&scanned), val_pair_y(&scanned));
        break;
    }
    default:
        if (is_block_type(val_type(spec))) {
            Value values = block_spec_values(spec);  // lists and past-tail positions
            uint32_t count = val_length(&values);
            const Value* item = val_block_at(&values);
            // The error names the first surplus item. Shorter blocks are padded with zero: an
            // empty one gives 0x0, [5] gives 5x0 and [5 6.9] gives 5x6.
            if (count > 2) raise_error_1(ERR_INVALID_ARG, item + 2);
            int32_t x = count > 0 ? block_coordinate(item) : 0;
            int32_t y = count > 1 ? block_coordinate(item + 1) : 0;
            return answer_pair(x, y);
        }
        break;
    }
    raise_error_1(ERR_INVALID_ARG, spec);
}

}  // namespace

// Slots: actions 1-20 (value1, value2); random (value, /seed, /secure, /only);
// pick (value, index); poke (value, index, new); path (value, selector, new
// value, or unset or end for a plain path); make and to (type, spec).
Value* pair_actions(Value* args, int action) {
    // The 64-bit copies let negate and absolute turn INT32_MIN into 2147483648, which answer_pair
    // then refuses.
    int64_t x = val_pair_x(args), y = val_pair_y(args);
    if (is_binary_action(action)) {
        switch (val_type(args + add_args::value2)) {
        case T_PAIR: return pair_with_pair(args, action);
        case T_INTEGER:
        case T_DECIMAL: return pair_with_number(args, action);
        case T_DATE: raise_pair_type_error(args + add_args::value2);  // even for the equality actions
        default:
            if (is_equality_action(action)) return logic_value(unlike_equality_answer(action));
            raise_pair_type_error(args + add_args::value2);
        }
    }
    switch (action) {
    case A_NEGATE: return answer_pair(-x, -y);
    case A_ABSOLUTE: return answer_pair(x < 0 ? -x : x, y < 0 ? -y : y);
    case A_RANDOM: {
        bool secure = ref(args, random_args::secure);
        // The draws are separate statements because C++ leaves the order of function arguments
        // open; x thus takes its number from the generator before y.
        int32_t rx = random_up_to((int32_t)x, secure);
        int32_t ry = random_up_to((int32_t)y, secure);
        return answer_pair(rx, ry);
    }
    // Both coordinates must agree, so 3x4 is neither odd nor even. The negative and zero tests
    // below need both as well.
    case A_ODDQ: return logic_value((x & 1) && (y & 1));
    case A_EVENQ: return logic_value(!(x & 1) && !(y & 1));
    case A_NEGATIVEQ: return logic_value(x < 0 && y < 0);
    case A_POSITIVEQ: return logic_value(x >= 0 && y >= 0);
    case A_ZEROQ: return logic_value(x == 0 && y == 0);
    case A_PICK: return pick_coordinate(args, pair_field(args + pick_args::index));
    case A_FIRST: return pick_coordinate(args, 1);
    case A_SECOND: return pick_coordinate(args, 2);
    case A_POKE: return poke_coordinate(args, args + poke_args::index, args + poke_args::data);
    case A_PATH: {
        // Declared in this block because path_index may return its address, and both calls below
        // still read it.
        Value scratch;
        const Value* index = path_index(args + path_args::selector, &scratch);
        if (is_plain_path_step(args)) return pick_coordinate(args, pair_field(index));
        return poke_coordinate(args, index, args + path_args::new_value);
    }
    case A_MAKE:
    case A_TO: return pair_from(args + make_args::spec);
    }
    raise_action_not_supported(T_PAIR, action);
}

// ---- the slot row ------------------------------------------------------------------

static int compare_pair_values(const Value* a, const Value* b, bool) { return compare_pairs(a, b); }

// A pair holds its coordinates in the value cell itself, so the collector has nothing to follow.
// Mold and form share one function because both give the same text.
extern constinit const TypeSlots pair_slots = {
    .actions = pair_actions,
    .mold = mold_pair,
    .form = mold_pair,
    .compare = compare_pair_values,
    .hash = hash_pair,
    .mark = MarkLayout::nothing,
};
