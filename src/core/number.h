// Shared number helpers: the tolerant equality that every comparison of
// decimals and money amounts uses, the finiteness check of decimal results,
// the currency code of money values (0 to 3 letters, NUL-ended, in word 3),
// and the evaluator's shortcut for integer op integer.
#pragma once

#include "core/memory.h"
#include "core/value.h"

// True when a and b lie within a few units in the last place of each other.
bool decimal_nearly_equal(double a, double b);

// Raises 401 overflow when x is infinite or not a number.
void check_decimal_finite(double x);

// The currency word of at most 3 characters (a longer text is cut to 3).
uint32_t pack_currency_code(const char* text, uint32_t length);
// Writes the code of a money value, NUL-ended, and answers its length (0-3).
uint32_t currency_code_text(const Value* money, char out[4]);

// ---- the evaluator's integer shortcut -----------------------------------------------

// Integer op integer for the operators: arithmetic whose result is an
// integer, the bit operations and the comparisons. Answers the result (an
// integer in `out`, logic as TRUE or FALSE), or null when the integer handler
// must decide: an overflow or a zero divisor to raise, a division with a
// decimal result, a power. Agrees with the handler on every case it answers
// (number_test checks).
inline Value* quick_integer_op(int action, int32_t a, int32_t b, Value* out) {
    int32_t r;
    switch (action) {
    case A_ADD:
        if (__builtin_add_overflow(a, b, &r)) return nullptr;
        break;
    case A_SUBTRACT:
        if (__builtin_sub_overflow(a, b, &r)) return nullptr;
        break;
    case A_MULTIPLY:
        if (__builtin_mul_overflow(a, b, &r)) return nullptr;
        break;
    case A_DIVIDE:
        if (b == 0 || b == -1 || a % b != 0) return nullptr;
        r = a / b;
        break;
    case A_REMAINDER:
        if (b == 0 || b == -1) return nullptr;
        r = a % b;
        break;
    case A_AND: r = a & b; break;
    case A_OR: r = a | b; break;
    case A_XOR: r = a ^ b; break;
    case A_SAMEQ: case A_EQUALQ: case A_STRICT_EQUALQ: return logic_value(a == b);
    case A_NOT_EQUALQ: case A_STRICT_NOT_EQUALQ: return logic_value(a != b);
    case A_GREATERQ: return logic_value(a > b);
    case A_LESSERQ: return logic_value(a < b);
    case A_GREATER_OR_EQUALQ: return logic_value(a >= b);
    case A_LESSER_OR_EQUALQ: return logic_value(a <= b);
    default: return nullptr;
    }
    set_integer(out, r);
    return out;
}
