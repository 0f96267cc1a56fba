// The integer!, decimal! and money! action handlers.
// Mixed arithmetic is handed on rather than duplicated: an integer meeting a
// decimal becomes a decimal, money works on its amount through the decimal
// rules, and add/multiply with a richer second operand swap the arguments and
// call that operand's handler. Results: integers in the integer result cell,
// decimals and money in argument 1's slot, logic as TRUE or FALSE.
#include "core/compare.h"
#include "core/hash.h"
#include "core/number.h"
#include "core/natives.h"
#include "core/error.h"
#include "core/random.h"
#include "core/scan.h"
#include "core/symbols.h"
#include "core/mold_internal.h"
#include "core/value_hash.h"

#include <cmath>
#include <cstring>


// ---- shared helpers -----------------------------------------------------------

bool decimal_nearly_equal(double a, double b) {
    // A sixteenth of the difference, added back, must vanish in rounding on both sides.
    long double d = (long double)a * 0.0625L - (long double)b * 0.0625L;
    // Adding d changes nothing only while d is below about half a unit in the last place, so
    // values up to roughly 8 such units apart count as equal. 0.1 + 0.2 and 0.3 differ by one unit
    // and match. Near zero the tolerance shrinks too: 0 and 1e-300 differ. Testing both sides
    // keeps the answer independent of argument order.
    return (double)((long double)b + d) == b && (double)((long double)a - d) == a;
}

// NaN raises the same overflow error as the two infinities.
void check_decimal_finite(double x) {
    if (!std::isfinite(x)) raise_error_0(ERR_OVERFLOW);
}

// At most three bytes are kept, in their original case, and shorter codes are padded with zero
// bytes. The fourth byte stays zero, so the packed form can be copied back out as terminated text.
// Callers that must not cut a longer code check the length first.
uint32_t pack_currency_code(const char* text, uint32_t length) {
    char code[4] = {0, 0, 0, 0};
    std::memcpy(code, text, length < 3 ? length : 3);
    uint32_t packed;
    std::memcpy(&packed, code, 4);
    return packed;
}

// The inverse of pack_currency_code. The length runs to the first zero byte, so it is 0 to 3, and
// 0 means the money carries no code.
uint32_t currency_code_text(const Value* money, char out[4]) {
    uint32_t packed = val_currency(money);
    std::memcpy(out, &packed, 4);
    out[3] = 0;
    return (uint32_t)std::strlen(out);
}

namespace {

// Relies on the five equality actions having adjacent numbers, with the two not-equal ones last;
// reordering the action constants would break this and unlike_equality.
bool is_equality_action(int action) { return action >= A_SAMEQ && action <= A_STRICT_NOT_EQUALQ; }
// same?, equal?, strict-equal? answer FALSE for an unlike value; the two not-equals TRUE.
Value* unlike_equality(int action) { return logic_value(action >= A_NOT_EQUALQ); }

// Only for actions where order does not matter. The handler is looked up after the swap, so it
// belongs to the former second operand: 3 + 1.5 runs as 1.5 + 3 in the decimal handler. The
// caller's argument slots stay swapped.
Value* swap_and_dispatch(Value* args, int action) {
    Value first = args[add_args::value1];
    args[add_args::value1] = args[add_args::value2];
    args[add_args::value2] = first;
    return type_slots[val_type(args)].actions(args, action);
}

// The arguments are left untouched, but the next integer answer overwrites this cell, so a number
// needed for longer has to be copied out.
Value* answer_integer(int32_t n) {
    set_integer(INT_RESULT, n);
    return INT_RESULT;
}

// Truncation toward zero; 401 outside the 32-bit range.
int32_t decimal_to_integer(double d) {
    // Written as a negated range test so that NaN, which fails both comparisons, raises as well.
    // The test precedes truncation: 2147483647.5 raises although its integer part would fit.
    if (!(d >= -2147483648.0 && d <= 2147483647.0)) raise_error_0(ERR_OVERFLOW);
    return (int32_t)d;
}

// ---- scanner literal builders --------------------------------------------------
// Conversions from text go through the scanner's builders, the one source of
// text-to-value conversion. They read exactly the span given.

enum LiteralKind { LITERAL_INTEGER, LITERAL_DECIMAL, LITERAL_MONEY };

// Scans the text from the string's position to its tail as one literal into
// `out`; false when it is not one.
bool scan_number_literal(const Value* string, LiteralKind kind, Value* out) {
    const uint8_t* text = val_bytes_at(string);
    uint32_t length = val_length(string);
    // Cleared first so that a scan which stores nothing is recognised below, even if it returns an
    // end pointer.
    set_none(out);
    const uint8_t* end = nullptr;
    switch (kind) {
    case LITERAL_INTEGER: end = scan_integer(text, length, out); break;
    case LITERAL_DECIMAL: end = scan_decimal(text, length, out); break;
    case LITERAL_MONEY: end = scan_money(text, length, out); break;
    }
    return end != nullptr && !is_none(out);
}

// All the issue's characters as hexadecimal digits (at most 8).
bool scan_issue_hex(const Value* issue, uint32_t* value) {
    uint32_t length = val_length(issue);
    // Eight hexadecimal digits fill 32 bits. The limit also leaves room in the nine-byte buffer
    // for the terminator.
    if (length > 8) return false;
    // The digit reader looks one character past its maximum: give it a terminator.
    uint8_t digits[9];
    std::memcpy(digits, val_bytes_at(issue), length);
    digits[length] = 0;
    return scan_hex_digits(digits, value, (int)length, (int)length) != nullptr;
}

// ---- decimal arithmetic -----------------------------------------------------------

double decimal_arithmetic(int action, double a, double b) {
    // Results are not checked for overflow here. Callers must pass them through
    // check_decimal_finite, directly or by way of store_decimal_result.
    switch (action) {
    case A_ADD: return a + b;
    case A_SUBTRACT: return a - b;
    case A_MULTIPLY: return a * b;
    case A_DIVIDE:
        if (b == 0.0) raise_error_0(ERR_ZERO_DIVIDE);
        return a / b;
    case A_REMAINDER:
        if (b == 0.0) raise_error_0(ERR_ZERO_DIVIDE);
        return std::fmod(a, b);
    case A_POWER:
        // The zero base is tested before the zero exponent, so 0 to the power 0 is 0, and 0 to a
        // negative power is 0 instead of infinity.
        if (a == 0.0) return a;
        if (b == 0.0) return 1.0;
        // With a negative base, exponents below 1 are refused except -1: -2 to the power -1 gives
        // -0.5, while -8 to the power 0.5 raises. A larger fractional exponent such as 1.5 passes,
        // yields NaN from pow and is caught by the caller's finite check.
        if (a < 0.0 && b < 1.0 && b != -1.0) raise_error_0(ERR_POSITIVE);
        return std::pow(a, b);
    }
    return 0.0;
}

// The comparison difference: 0 under the tolerant equality.
double decimal_difference(double a, double b) { return decimal_nearly_equal(a, b) ? 0.0 : a - b; }

// Answers the comparison actions 10 to 20 for doubles; `first` receives the
// chosen amount of minimum and maximum, keeping its datatype.
Value* compare_decimals(Value* first, const Value* second, int action, double a, double b) {
    // Every answer derives from this one difference, so the comparisons agree with each other: for
    // nearly equal values greater? is false while greater-or-equal? is true.
    double c = decimal_difference(a, b);
    switch (action) {
    case A_SAMEQ:
    case A_EQUALQ: return logic_value(c == 0.0);
    // The strict forms also need equal datatypes, so decimal 1.0 and integer 1 are equal but not
    // strictly equal.
    case A_STRICT_EQUALQ: return logic_value(val_type(first) == val_type(second) && c == 0.0);
    case A_NOT_EQUALQ: return logic_value(c != 0.0);
    case A_STRICT_NOT_EQUALQ: return logic_value(val_type(first) != val_type(second) || c != 0.0);
    case A_GREATERQ: return logic_value(c > 0.0);
    case A_LESSERQ: return logic_value(c < 0.0);
    case A_GREATER_OR_EQUALQ: return logic_value(c >= 0.0);
    case A_LESSER_OR_EQUALQ: return logic_value(c <= 0.0);
    // Only the amount is overwritten. The minimum of decimal 2.5 and integer 1 is therefore
    // decimal 1.0, and on a tie the first amount stays.
    case A_MINIMUM: set_val_decimal(first, c <= 0.0 ? a : b); return first;
    case A_MAXIMUM: set_val_decimal(first, c >= 0.0 ? a : b); return first;
    }
    raise_action_not_supported(val_type(first), action);
}

Value* store_decimal_result(Value* first, double r) {
    // Checked before the store, so a failed calculation leaves the argument as it was. The store
    // replaces the amount alone, which is how money stays money.
    check_decimal_finite(r);
    set_val_decimal(first, r);
    return first;
}

// ---- integer! ------------------------------------------------------------------------

int32_t integer_from(const Value* source) {
    switch (val_type(source)) {
    case T_NONE: return 0;
    case T_INTEGER: return val_int(source);
    case T_LOGIC: return val_logic(source) ? 1 : 0;
    case T_CHAR: return (int32_t)val_char(source);
    // Whole seconds only; the nanosecond part is dropped, whereas decimal_from keeps it.
    case T_TIME: return val_time_secs(source);
    case T_DECIMAL: return decimal_to_integer(val_decimal(source));
    case T_ISSUE: {
        uint32_t value = 0;
        if (!scan_issue_hex(source, &value)) raise_error_1(ERR_INVALID_ARG, source);
        // The cast keeps the bit pattern, so eight F digits give -1.
        return (int32_t)value;
    }
    case T_BINARY: {
        uint32_t length = val_length(source);
        const uint8_t* bytes = val_bytes_at(source);
        uint32_t value = 0;
        // The first byte is the most significant and bytes after the fourth are ignored. Two bytes
        // 01 02 give 1 * 256 + 2 = 258; an empty binary gives 0.
        for (uint32_t i = 0; i < length && i < 4; i++) value = value << 8 | bytes[i];
        return (int32_t)value;
    }
    default: break;
    }
    if (is_string_type(val_type(source))) {
        Value scanned;
        if (scan_number_literal(source, LITERAL_INTEGER, &scanned) ||
            scan_number_literal(source, LITERAL_DECIMAL, &scanned)) {
            // Integers beyond 32 bits scan as decimals and meet the range check.
            if (is_type(&scanned, T_INTEGER)) return val_int(&scanned);
            // Text that scans only as a decimal loses its fraction: 3.7 becomes 3.
            if (is_type(&scanned, T_DECIMAL)) return decimal_to_integer(val_decimal(&scanned));
        }
    }
    raise_error_1(ERR_INVALID_ARG, source);
}

// Argument 2 is neither an integer nor a char.
Value* integer_with_other(Value* args, int action) {
    Value* second = args + add_args::value2;
    uint8_t type = val_type(second);
    // Only these two may swap operands; subtraction and division would change their result.
    bool commutative = action == A_ADD || action == A_MULTIPLY;
    switch (type) {
    case T_DECIMAL:
        if (commutative) return swap_and_dispatch(args, action);
        // The strict forms are answered before the conversion below, which would turn both
        // operands into decimals and hide the difference in type.
        if (action == A_STRICT_EQUALQ) return FALSE_VALUE;
        if (action == A_STRICT_NOT_EQUALQ) return TRUE_VALUE;
        // Bitwise actions leave the switch unconverted and end in the type error at the bottom.
        if (action == A_AND || action == A_OR || action == A_XOR) break;
        // The first argument is converted in place and the decimal handler finishes the work: 7 -
        // 2.5 becomes 7.0 - 2.5 = 4.5.
        set_decimal(args, (double)val_int(args));
        return decimal_actions(args, action);
    case T_MONEY:
        if (commutative) return swap_and_dispatch(args, action);
        if (action == A_SUBTRACT) {
            // The integer takes the second operand's currency code, so the denomination check in
            // money_binary passes and the result carries that code: 10 - USD 3 is USD 7.
            set_money(args, (double)val_int(args), val_currency(second));
            return money_actions(args, action);
        }
        break;
    case T_TIME:
    case T_DATE:
    case T_PAIR:
    case T_TUPLE:
        if (commutative) return swap_and_dispatch(args, action);
        break;
    default:
        break;
    }
    // Equality with an unlike type is an answer, not an error. The other actions that get here
    // raise.
    if (is_equality_action(action)) return unlike_equality(action);
    raise_type_error(ERR_EXPECT_SET, T_INTEGER, type);
}

// b may come from a char operand, passed as its character code while the argument slot still holds
// the char. This is why the strict comparisons look at the slot's type as well as the numbers.
Value* integer_binary(Value* args, int action, int32_t a, int32_t b) {
    int32_t r;
    switch (action) {
    case A_ADD:
        // Overflow raises an error; integer sums, differences and products are not widened to
        // decimal.
        if (__builtin_add_overflow(a, b, &r)) raise_error_0(ERR_OVERFLOW);
        return answer_integer(r);
    case A_SUBTRACT:
        if (__builtin_sub_overflow(a, b, &r)) raise_error_0(ERR_OVERFLOW);
        return answer_integer(r);
    case A_MULTIPLY:
        if (__builtin_mul_overflow(a, b, &r)) raise_error_0(ERR_OVERFLOW);
        return answer_integer(r);
    case A_DIVIDE:
        if (b == 0) raise_error_0(ERR_ZERO_DIVIDE);
        // The quotient 2147483648 does not fit in 32 bits. This must come before the remainder
        // test below, which is undefined for the same pair.
        if (a == INT32_MIN && b == -1) raise_error_0(ERR_OVERFLOW);
        // An exact quotient stays an integer, 6 / 3 = 2. Otherwise the result is a decimal in
        // argument 1's slot, 7 / 2 = 3.5.
        if (a % b == 0) return answer_integer(a / b);
        set_decimal(args, (double)a / (double)b);
        return args;
    case A_REMAINDER:
        if (b == 0) raise_error_0(ERR_ZERO_DIVIDE);
        // Any remainder by -1 is 0, and answering it directly avoids the undefined INT32_MIN % -1.
        // Otherwise the sign follows the dividend: -7 by 3 gives -1.
        return answer_integer(b == -1 ? 0 : a % b);
    case A_POWER:
        // Both slots become decimals, which also replaces a char exponent by its code. The result
        // is a decimal even for whole numbers: 2 to the power 3 is 8.0.
        set_decimal(args, (double)a);
        set_decimal(args + power_args::exponent, (double)b);
        return decimal_actions(args, action);
    case A_AND: return answer_integer(a & b);
    case A_OR: return answer_integer(a | b);
    case A_XOR: return answer_integer(a ^ b);
    case A_SAMEQ:
    case A_EQUALQ: return logic_value(a == b);
    case A_STRICT_EQUALQ: return logic_value(a == b && is_type(args + strict_equalq_args::value2, T_INTEGER));
    case A_NOT_EQUALQ: return logic_value(a != b);
    case A_STRICT_NOT_EQUALQ: return logic_value(a != b || !is_type(args + strict_not_equalq_args::value2, T_INTEGER));
    case A_GREATERQ: return logic_value(a > b);
    case A_LESSERQ: return logic_value(a < b);
    case A_GREATER_OR_EQUALQ: return logic_value(a >= b);
    case A_LESSER_OR_EQUALQ: return logic_value(a <= b);
    case A_MINIMUM: return answer_integer(a < b ? a : b);
    case A_MAXIMUM: return answer_integer(a > b ? a : b);
    }
    raise_action_not_supported(T_INTEGER, action);
}

// ---- decimal! -------------------------------------------------------------------------

double decimal_from_block(const Value* spec) {
    // The block holds a mantissa and a power of ten, each an integer or a decimal: 1.5 and 2 give
    // 150.
    Value values = block_spec_values(spec);  // lists and past-tail positions
    const Value* block = &values;
    if (val_length(block) != 2) raise_error_1(ERR_INVALID_ARG, block);
    const Value* item = val_block_at(block);
    double part[2];
    for (int i = 0; i < 2; i++) {
        if (is_type(item + i, T_INTEGER)) part[i] = (double)val_int(item + i);
        else if (is_type(item + i, T_DECIMAL)) part[i] = val_decimal(item + i);
        else raise_error_1(ERR_INVALID_ARG, item + i);
    }
    // The exponent is used up in whole steps, so a fraction left over has no effect: 1 and 2.5
    // pass through 1.5 to 0.5 and give 100.
    double m = part[0], x = part[1];
    // Once m is 0 it stays 0; stopping there also bounds the loops for huge exponents.
    while (x >= 1.0 && m != 0.0) {
        m *= 10.0;
        x -= 1.0;
        // Stops at the first overflow, so a huge positive exponent raises early instead of looping
        // on with infinity.
        check_decimal_finite(m);
    }
    while (x <= -1.0 && m != 0.0) {
        m *= 0.1;
        x += 1.0;
    }
    return m;
}

// Stricter than integer_from: none and issues are refused, and of the string types only string! is
// scanned.
double decimal_from(const Value* source) {
    switch (val_type(source)) {
    case T_DECIMAL: return val_decimal(source);
    case T_INTEGER: return (double)val_int(source);
    case T_CHAR: return (double)val_char(source);
    case T_LOGIC: return val_logic(source) ? 1.0 : 0.0;
    // 1 second and 500000000 nanoseconds give 1.5.
    case T_TIME: return val_time_secs(source) + val_time_nanos(source) * 1e-9;
    case T_STRING: {
        Value scanned;
        if (scan_number_literal(source, LITERAL_DECIMAL, &scanned) && is_type(&scanned, T_DECIMAL))
            return val_decimal(&scanned);
        break;
    }
    default:
        if (is_block_type(val_type(source))) return decimal_from_block(source);
        break;
    }
    raise_error_1(ERR_INVALID_ARG, source);
}

// Parity of the integer part; exact for any magnitude.
bool decimal_is_odd(double a) { return std::fmod(std::trunc(a), 2.0) != 0.0; }

// ---- money! ----------------------------------------------------------------------------

// Argument 1's code must be a case-blind prefix of argument 2's.
void check_denominations(const Value* a, const Value* b) {
    // The test is not symmetric. Money without a code has length 0, which is a prefix of any code,
    // so it accepts a USD amount as second operand, while USD followed by money without a code
    // raises.
    char code_a[4], code_b[4];
    uint32_t length_a = currency_code_text(a, code_a);
    uint32_t length_b = currency_code_text(b, code_b);
    bool prefix = length_a <= length_b;
    for (uint32_t i = 0; prefix && i < length_a; i++)
        prefix = lower_case_map[(uint8_t)code_a[i]] == lower_case_map[(uint8_t)code_b[i]];
    if (!prefix) raise_error_2(ERR_WRONG_DENOM, a, b);
}

Value* money_binary(Value* args, int action) {
    Value* first = args;
    Value* second = args + add_args::value2;
    double a = val_decimal(first);
    if (is_type(second, T_MONEY)) {
        // Runs before the action is looked at, so even an equality test between two different
        // currencies raises instead of answering false.
        check_denominations(first, second);
        double b = val_decimal(second);
        switch (action) {
        case A_ADD:
        case A_SUBTRACT:
        // The result stays in the first slot and keeps the first operand's code.
        case A_REMAINDER: return store_decimal_result(first, decimal_arithmetic(action, a, b));
        case A_DIVIDE: {
            double ratio = decimal_arithmetic(action, a, b);
            check_decimal_finite(ratio);
            // The ratio of two amounts has no currency, so the slot is turned into a plain
            // decimal: 10 / 4 gives 2.5.
            set_decimal(first, ratio);
            return first;
        }
        default:
            // Multiply, power and the bitwise actions are numbered below A_SAMEQ, so for two money
            // values they drop to the type error.
            if (action >= A_SAMEQ) return compare_decimals(first, second, action, a, b);
            break;
        }
        raise_type_error(ERR_EXPECT_SET, T_NUMBER, T_MONEY);
    }
    // Money never equals a value of another type, even a number with the same amount.
    if (is_equality_action(action)) return unlike_equality(action);
    // Add through remainder are the lowest action numbers. Power, the ordering comparisons,
    // minimum and maximum against a plain number raise the type error.
    if (action <= A_REMAINDER) {
        if (is_type(second, T_INTEGER))
            return store_decimal_result(first, decimal_arithmetic(action, a, (double)val_int(second)));
        if (is_type(second, T_DECIMAL))
            return store_decimal_result(first, decimal_arithmetic(action, a, val_decimal(second)));
    }
    raise_type_error(ERR_EXPECT_SET, T_NUMBER, val_type(second));
}

Value* money_from_block(Value* result, const Value* spec) {
    // Reads an optional currency word, an amount and an optional integer of hundredths, in that
    // order. USD 12 34 gives 12 + 34 * 0.01 = 12.34 with code USD.
    Value values = block_spec_values(spec);  // lists and past-tail positions
    const Value* block = &values;
    uint32_t count = val_length(block);
    const Value* item = val_block_at(block);
    if (count == 0) raise_error_1(ERR_INVALID_ARG, block);
    uint32_t i = 0;
    uint32_t code = 0;
    if (is_type(item, T_WORD)) {
        uint32_t sym = val_word_sym(item);
        // Rejected here because pack_currency_code would silently cut a longer word to three
        // characters.
        if (symbol_length(sym) > 3) raise_error_1(ERR_INVALID_ARG, item);
        code = pack_currency_code(symbol_text(sym), symbol_length(sym));
        i++;
    }
    // Catches a block that holds only the currency word, before the amount would be read past its
    // end.
    if (i >= count) raise_error_1(ERR_INVALID_ARG, block);
    double amount;
    if (is_type(item + i, T_INTEGER)) amount = (double)val_int(item + i);
    else if (is_type(item + i, T_DECIMAL)) amount = val_decimal(item + i);
    else raise_error_1(ERR_INVALID_ARG, item + i);
    i++;
    if (i < count) {
        if (!is_type(item + i, T_INTEGER)) raise_error_1(ERR_INVALID_ARG, item + i);
        double cents = val_int(item + i) * 0.01;
        // The hundredths move the amount away from zero, so -12 and 34 give -12.34, not -11.66.
        amount = amount >= 0.0 ? amount + cents : amount - cents;
        i++;
    }
    // Anything after the hundredths, or a fourth item, is an error rather than ignored.
    if (i < count) raise_error_1(ERR_INVALID_ARG, item + i);
    set_money(result, amount, code);
    return result;
}

Value* money_from(Value* result, const Value* source) {
    switch (val_type(source)) {
    case T_MONEY: set_money(result, val_decimal(source), val_currency(source)); return result;
    case T_DECIMAL: set_money(result, val_decimal(source)); return result;
    case T_INTEGER: set_money(result, (double)val_int(source)); return result;
    case T_STRING: {
        Value scanned;
        // The money scan goes first because it can carry a currency code; plain decimal text is
        // the second choice. The type test guards against a scan that produced some other kind of
        // value.
        if (scan_number_literal(source, LITERAL_MONEY, &scanned) && is_type(&scanned, T_MONEY)) {
            *result = scanned;
            return result;
        }
        if (scan_number_literal(source, LITERAL_DECIMAL, &scanned) && is_type(&scanned, T_DECIMAL)) {
            set_money(result, val_decimal(&scanned));
            return result;
        }
        break;
    }
    default:
        if (is_block_type(val_type(source))) return money_from_block(result, source);
        break;
    }
    raise_error_1(ERR_INVALID_ARG, source);
}

// Field number of a pick/poke index: 1 the code, 2 the amount, 0 anything else.
int money_field(const Value* index) {
    int64_t n = 0;
    switch (val_type(index)) {
    case T_INTEGER: n = val_int(index); break;
    case T_DECIMAL: {
        double d = val_decimal(index);
        // The range is tested before the cast because converting a huge double or NaN to an
        // integer is undefined. Fractions are cut, so 2.9 selects field 2.
        n = (d > -3.0 && d < 3.0) ? (int64_t)d : 0;
        break;
    }
    // True selects the code and false the amount.
    case T_LOGIC: n = val_logic(index) ? 1 : 2; break;
    default: break;
    }
    return (n == 1 || n == 2) ? (int)n : 0;
}

// An unknown field answers none, while poke_money raises for the same index.
Value* pick_money(const Value* money, int field) {
    if (field == 1) {
        char code[4];
        uint32_t length = currency_code_text(money, code);
        return set_string_value(RESULT_VALUE, code, length);
    }
    if (field == 2) {
        set_decimal(RESULT_VALUE, val_decimal(money));
        return RESULT_VALUE;
    }
    return NONE_VALUE;
}

Value* poke_money(Value* money, const Value* index, const Value* value) {
    switch (money_field(index)) {
    case 1: {
        uint32_t code;
        // The length check comes before packing so that a long code is refused, not shortened.
        // Words follow the same rule below.
        if (is_type(value, T_STRING) && val_length(value) <= 3) {
            code = pack_currency_code(reinterpret_cast<const char*>(val_bytes_at(value)), val_length(value));
        } else if (is_type(value, T_WORD) && symbol_length(val_word_sym(value)) <= 3) {
            uint32_t sym = val_word_sym(value);
            code = pack_currency_code(symbol_text(sym), symbol_length(sym));
        } else {
            raise_error_1(ERR_INVALID_ARG, value);
        }
        // The amount is read back and stored again with the new code, so only the currency
        // changes.
        set_money(money, val_decimal(money), code);
        return money;
    }
    case 2:
        // Only the amount is replaced; the currency code remains.
        if (is_type(value, T_INTEGER)) set_val_decimal(money, (double)val_int(value));
        else if (is_type(value, T_DECIMAL)) set_val_decimal(money, val_decimal(value));
        else raise_error_1(ERR_INVALID_ARG, value);
        return money;
    }
    raise_error_1(ERR_OUT_OF_RANGE, index);
}

}  // namespace

// ---- the handlers ------------------------------------------------------------------------

// Slots: actions 1-20 (value1, value2); random (value, /seed, /secure, /only);
// make and to (type, spec).
Value* integer_actions(Value* args, int action) {
    int32_t a = val_int(args);
    if (action >= A_ADD && action <= A_MAXIMUM) {
        const Value* second = args + add_args::value2;
        if (is_type(second, T_INTEGER)) return integer_binary(args, action, a, val_int(second));
        // A char operand counts as its character code and the result is an integer: 1 + the char A
        // (65) is 66.
        if (is_type(second, T_CHAR)) return integer_binary(args, action, a, (int32_t)val_char(second));
        return integer_with_other(args, action);
    }
    switch (action) {
    case A_NEGATE:
        // -2147483648 has no positive counterpart in 32 bits; absolute has the same limit.
        if (a == INT32_MIN) raise_error_0(ERR_OVERFLOW);
        return answer_integer(-a);
    case A_COMPLEMENT: return answer_integer(~a);
    case A_ABSOLUTE:
        if (a == INT32_MIN) raise_error_0(ERR_OVERFLOW);
        return answer_integer(a < 0 ? -a : a);
    case A_RANDOM:
        if (ref(args, random_args::seed)) {
            set_random_seed((uint32_t)a);
            return UNSET_VALUE;
        }
        return answer_integer(random_up_to(a, ref(args, random_args::secure)));
    // The low bit is right for negative numbers too: -3 & 1 is 1.
    case A_ODDQ: return logic_value(a & 1);
    case A_EVENQ: return logic_value(!(a & 1));
    case A_NEGATIVEQ: return logic_value(a < 0);
    case A_POSITIVEQ: return logic_value(a > 0);
    case A_ZEROQ: return logic_value(a == 0);
    case A_MAKE:
    case A_TO: return answer_integer(integer_from(args + make_args::spec));
    }
    raise_action_not_supported(T_INTEGER, action);
}

// Also serves money's unary actions on its amount (argument 1 keeps its type).
Value* decimal_actions(Value* args, int action) {
    Value* first = args;
    double a = val_decimal(first);
    if (action >= A_ADD && action <= A_MAXIMUM) {
        Value* second = args + add_args::value2;
        double b;
        switch (val_type(second)) {
        case T_DECIMAL: b = val_decimal(second); break;
        case T_INTEGER: b = (double)val_int(second); break;
        case T_MONEY:
            // The first operand becomes money with the second's code, and the subtraction below
            // then stores a money result. Other actions with money fall through: add and multiply
            // swap, equality answers unlike, the rest raise.
            if (action == A_SUBTRACT) {
                b = val_decimal(second);
                set_money(first, a, val_currency(second));
                break;
            }
            [[fallthrough]];
        case T_TIME:
        case T_PAIR:
            if (action == A_ADD || action == A_MULTIPLY) return swap_and_dispatch(args, action);
            [[fallthrough]];
        default:
            if (is_equality_action(action)) return unlike_equality(action);
            raise_action_not_supported(val_type(first), action);
        }
        // Depends on the action numbering: arithmetic up to A_POWER, then the three bitwise
        // actions, then the comparisons from A_SAMEQ.
        if (action <= A_POWER) return store_decimal_result(first, decimal_arithmetic(action, a, b));
        if (action >= A_SAMEQ) return compare_decimals(first, second, action, a, b);
        raise_action_not_supported(val_type(first), action);  // and~ or~ xor~
    }
    switch (action) {
    case A_NEGATE: return store_decimal_result(first, -a);
    case A_ABSOLUTE: return store_decimal_result(first, std::fabs(a));
    // Truncating first lets 2147483647.5 pass the range check. The answer is an integer even when
    // the argument is money: 2.7 gives ~2 = -3.
    case A_COMPLEMENT: return answer_integer(~decimal_to_integer(std::trunc(a)));
    case A_RANDOM: {
        // The bound is cut to a whole number and capped at the largest 32-bit integer; the cap
        // applies to large positive values only.
        double n = std::trunc(a < 2147483647.0 ? a : 2147483647.0);
        // A bound between -1 and 1 truncates to zero, which fmod cannot divide by, so the argument
        // comes back unchanged.
        if (n == 0.0) return first;
        double r = (double)next_random(ref(args, random_args::secure));
        // Adding 1 shifts the remainder into the range 1 to n. A negative bound mirrors it: with
        // -6 and a remainder of 2 the result is -3.
        return store_decimal_result(first, n > 0.0 ? std::fmod(r, n) + 1.0 : -(std::fmod(r, -n) + 1.0));
    }
    case A_ODDQ: return logic_value(decimal_is_odd(a));
    case A_EVENQ: return logic_value(!decimal_is_odd(a));
    case A_NEGATIVEQ: return logic_value(a < 0.0);
    case A_POSITIVEQ: return logic_value(a > 0.0);
    case A_ZEROQ: return logic_value(a == 0.0);
    case A_MAKE:
    case A_TO: {
        // The conversion finishes before the slot is written, so a failing spec leaves the
        // arguments untouched.
        double d = decimal_from(args + make_args::spec);
        set_decimal(first, d);
        return first;
    }
    }
    raise_action_not_supported(val_type(first), action);
}

// Slots as for decimals, plus pick (value, index), poke (value, index, new)
// and the path step (value, selector, new value or unset).
Value* money_actions(Value* args, int action) {
    if (action >= A_ADD && action <= A_MAXIMUM) return money_binary(args, action);
    switch (action) {
    case A_NEGATE:
    case A_COMPLEMENT:
    case A_ABSOLUTE:
    case A_RANDOM:
    case A_ODDQ:
    case A_EVENQ:
    case A_NEGATIVEQ:
    case A_POSITIVEQ:
    // The decimal handler changes just the amount for negate, absolute and random, so those
    // results are still money; complement answers an integer.
    case A_ZEROQ: return decimal_actions(args, action);
    case A_PICK: return pick_money(args, money_field(args + pick_args::index));
    case A_FIRST: return pick_money(args, 1);
    case A_SECOND: return pick_money(args, 2);
    case A_POKE: return poke_money(args, args + poke_args::index, args + poke_args::data);
    case A_PATH:
    {
        Value* selector = args + path_args::selector;
        // Paths are stricter than pick and poke, which also accept decimal and logic indexes.
        if (!is_type(selector, T_INTEGER)) raise_error_1(ERR_INVALID_PATH, selector);
        // A plain step reads the field. Otherwise the step is an assignment, and the changed money
        // is returned.
        if (is_plain_path_step(args)) return pick_money(args, money_field(selector));
        return poke_money(args, selector, args + path_args::new_value);
    }
    case A_MAKE:
    // The result goes into the first slot while the source is read from the spec slot, so writing
    // one does not disturb the other.
    case A_TO: return money_from(args, args + make_args::spec);
    }
    raise_action_not_supported(T_MONEY, action);
}

// ---- the slot row ------------------------------------------------------------------

static int compare_integers(const Value* a, const Value* b, bool) { return order_of(val_int(a), val_int(b)); }
// Serves decimals and money alike through the two-argument compare_decimals, not the action helper
// above. Currency codes play no part, so unlike money_binary it can order amounts of different
// currencies without raising.
static int compare_amounts(const Value* a, const Value* b, bool) { return compare_decimals(val_decimal(a), val_decimal(b)); }

extern constinit const TypeSlots integer_slots = {
    .actions = integer_actions,
    .mold = mold_integer,
    .form = mold_integer,
    .compare = compare_integers,
    .hash = hash_integer,
    .mark = MarkLayout::nothing,
};

extern constinit const TypeSlots decimal_slots = {
    .actions = decimal_actions,
    .mold = mold_decimal,
    .form = mold_decimal,
    .compare = compare_amounts,
    .hash = hash_decimal,
    .mark = MarkLayout::nothing,
};

// Hashing uses the same function as decimals and comparing looks at amounts alone. A change that
// makes the currency count in one of them has to consider the other.
extern constinit const TypeSlots money_slots = {
    .actions = money_actions,
    .mold = mold_money,
    .form = mold_money,
    .compare = compare_amounts,
    .hash = hash_decimal,
    .mark = MarkLayout::nothing,
};
