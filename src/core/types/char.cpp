// The char! action handler. A char is an 8-bit code: arithmetic keeps the low
// 8 bits, so it wraps rather than overflows. Chars answer in the char result
// cell, the difference of two chars in the integer result cell.
#include "core/natives.h"
#include "core/error.h"
#include "core/random.h"
#include "core/types/handlers.h"
#include "core/mold_internal.h"
#include "core/value_hash.h"

#include <cmath>

namespace {

// The mask also wraps negative codes, by two's complement: 200 + 100 = 300 gives 44, and -1 gives
// 255.
Value* answer_char(int64_t code) {
    set_char(CHAR_RESULT, (uint32_t)(code & 0xFF));
    return CHAR_RESULT;
}

Value* answer_integer(int32_t n) {
    set_integer(INT_RESULT, n);
    return INT_RESULT;
}

// A decimal truncated toward zero; 401 when it does not fit in 32 bits.
int32_t truncate_decimal(double d) {
    // The limits are open and one wider on the negative side because the fraction is cut off:
    // -2147483648.9 still fits. Written as a negated test, it rejects NaN as well.
    if (!(d > -2147483649.0 && d < 2147483648.0)) raise_error_0(ERR_OVERFLOW);
    return (int32_t)d;
}

// The second operand of actions 1-20 as a number; false for other datatypes.
bool char_operand(const Value* v, int64_t* b) {
    switch (val_type(v)) {
    case T_CHAR: *b = val_char(v); return true;
    case T_INTEGER: *b = val_int(v); return true;
    case T_DECIMAL: *b = truncate_decimal(val_decimal(v)); return true;
    default: return false;
    }
}

// `a` is a char code and `b` fits in 32 bits, so the 64-bit sums and products cannot overflow
// before answer_char cuts them to 8 bits.
Value* char_binary(Value* args, int action, int64_t a, int64_t b) {
    bool second_is_char = is_type(args + add_args::value2, T_CHAR);
    switch (action) {
    case A_ADD: return answer_char(a + b);
    case A_MULTIPLY: return answer_char(a * b);
    case A_SUBTRACT:
        // The difference is wrapped into 0 to 255 before it becomes an integer: 97 - 98 answers
        // 255.
        if (second_is_char) return answer_integer((int32_t)((a - b) & 0xFF));
        return answer_char(a - b);
    case A_DIVIDE:
        if (b == 0) raise_error_0(ERR_ZERO_DIVIDE);
        // Division truncates toward zero and then wraps: 10 / -3 is -3, which answers 253.
        return answer_char(a / b);
    case A_REMAINDER:
        if (b == 0) raise_error_0(ERR_ZERO_DIVIDE);
        return answer_char(a % b);
    case A_AND: return answer_char(a & b);
    case A_OR: return answer_char(a | b);
    case A_XOR: return answer_char(a ^ b);
    case A_SAMEQ:
    // The strict tests also need the second operand to be a char, so 97 equals #"a" under the
    // plain test but not under these.
    case A_STRICT_EQUALQ: return logic_value(second_is_char && a == b);
    case A_EQUALQ: return logic_value(a == b);
    case A_NOT_EQUALQ: return logic_value(a != b);
    case A_STRICT_NOT_EQUALQ: return logic_value(!second_is_char || a != b);
    case A_GREATERQ: return logic_value(a > b);
    case A_LESSERQ: return logic_value(a < b);
    case A_GREATER_OR_EQUALQ: return logic_value(a >= b);
    case A_LESSER_OR_EQUALQ: return logic_value(a <= b);
    // The full numbers are compared and only the chosen one is wrapped: the minimum of 97 and -1
    // is -1, which answers 255.
    case A_MINIMUM: return answer_char(a < b ? a : b);
    case A_MAXIMUM: return answer_char(a > b ? a : b);
    }
    raise_action_not_supported(T_CHAR, action);
}

Value* char_from(const Value* spec) {
    switch (val_type(spec)) {
    case T_CHAR: return answer_char(val_char(spec));
    case T_INTEGER:
    case T_DECIMAL: {
        int64_t n = is_type(spec, T_INTEGER) ? val_int(spec) : truncate_decimal(val_decimal(spec));
        // Conversion does not wrap as arithmetic does: 256 raises an error here. Decimals are
        // truncated first, so -0.5 becomes 0 and is accepted.
        if (n < 0 || n > 255) raise_error_0(ERR_OVERFLOW);
        return answer_char(n);
    }
    case T_STRING:
        // Only a string with exactly one character left from its position converts.
        if (val_length(spec) == 1) return answer_char(*val_bytes_at(spec));
        break;
    default: break;
    }
    raise_error_1(ERR_INVALID_ARG, spec);
}

}  // namespace

// Slots: actions 1-20 (value1, value2); random (value, /seed, /secure, /only);
// make and to (type, spec).
Value* char_actions(Value* args, int action) {
    // For make and to, argument 1 can be a datatype instead of a char; those cases read only the
    // spec and leave `a` unused.
    int64_t a = val_char(args);
    if (is_binary_action(action)) {
        int64_t b;
        if (!char_operand(args + add_args::value2, &b)) {
            if (is_equality_action(action)) return logic_value(unlike_equality_answer(action));
            raise_type_error(ERR_EXPECT_SET, T_CHAR, val_type(args + add_args::value2));
        }
        return char_binary(args, action, a, b);
    }
    switch (action) {
    case A_NEGATE: return answer_char(-a);
    case A_COMPLEMENT: return answer_char(~a);
    case A_RANDOM:
        if (ref(args, random_args::seed)) {
            set_random_seed((uint32_t)a);
            return UNSET_VALUE;
        }
        // Zero has no range to draw from and would be a zero divisor below. Other codes draw from
        // 1 to the code itself, both included.
        if (a == 0) return answer_char(0);
        return answer_char(next_random(ref(args, random_args::secure)) % (uint32_t)a + 1);
    case A_ODDQ: return logic_value(a & 1);
    case A_EVENQ: return logic_value(!(a & 1));
    case A_NEGATIVEQ: return FALSE_VALUE;
    case A_POSITIVEQ: return TRUE_VALUE;
    case A_ZEROQ: return logic_value(a == 0);
    case A_MAKE:
    case A_TO: return char_from(args + make_args::spec);
    }
    raise_action_not_supported(T_CHAR, action);
}

// ---- the slot row ------------------------------------------------------------------

static int compare_chars(const Value* a, const Value* b, bool case_sensitive) {
    uint32_t x = val_char(a), y = val_char(b);
    if (case_sensitive) return (int)x - (int)y;
    // Codes are folded only below 256, as fold_byte takes a single byte.
    if (x < 256) x = fold_byte((uint8_t)x);
    if (y < 256) y = fold_byte((uint8_t)y);
    return order_of(x, y);
}

extern constinit const TypeSlots char_slots = {
    .actions = char_actions,
    .mold = mold_char,
    .form = form_char,
    .compare = compare_chars,
    .hash = hash_char,
    .mark = MarkLayout::nothing,
};
