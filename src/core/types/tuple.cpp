// The tuple! action handler: 1 to 10 part bytes (colours, versions). Part
// arithmetic clamps to 0 ... 255; a longer second tuple lengthens argument 1
// (its missing parts are 0). Results are written into argument 1's slot,
// which is answered, so a set-path writes the changed tuple back.
#include "core/hash.h"
#include "core/natives.h"
#include "core/error.h"
#include "core/random.h"
#include "core/scan.h"
#include "core/types/handlers.h"
#include "core/mold_internal.h"
#include "core/value_hash.h"

#include <cmath>
#include <cstring>

int compare_tuples(const Value* a, const Value* b) {
    int la = val_tuple_len(a), lb = val_tuple_len(b);
    int n = la > lb ? la : lb;
    for (int i = 0; i < n; i++) {
        int pa = i < la ? val_tuple(a)[i] : 0;
        int pb = i < lb ? val_tuple(b)[i] : 0;
        if (pa != pb) return pa - pb;
    }
    return 0;
}

namespace {

// Arithmetic runs in 64 bits and is cut to a byte here, last: 200 + 100 gives 255 and 10 - 20
// gives 0.
uint8_t clamp_part(int64_t n) { return (uint8_t)(n < 0 ? 0 : n > 255 ? 255 : n); }

// The limits are tested before the cast, so a large product cannot overflow int. In between, the
// fraction is dropped: 7.5 becomes 7.
uint8_t clamp_part(double d) { return (uint8_t)(d < 0.0 ? 0 : d > 255.0 ? 255 : (int)std::trunc(d)); }

// Parts beyond a tuple's length are 0 in the cell; this keeps them so.
void set_tuple_length(Value* tuple, int length) {
    // The length sits in byte 0, ahead of the parts. Shortening wipes the parts cut off, so that a
    // later lengthening shows 0 there and not old values.
    tuple_bytes(tuple)[0] = (uint8_t)length;
    for (int i = length; i < MAX_TUPLE; i++) val_tuple(tuple)[i] = 0;
}

// The cell is set up before the parts are copied, so parts must not point into that same cell.
// Callers pass a local array or the bytes of the spec.
Value* new_tuple(Value* cell, const uint8_t* parts, int length) {
    init_value(cell, T_TUPLE);
    tuple_bytes(cell)[0] = (uint8_t)length;
    std::memcpy(val_tuple(cell), parts, (size_t)length);
    return cell;
}

int32_t truncate_decimal(double d) {
    // NaN fails the negated test and raises too. Within the bounds the value truncates towards
    // zero, so -2.9 becomes -2.
    if (!(d > -2147483649.0 && d < 2147483648.0)) raise_error_0(ERR_OVERFLOW);
    return (int32_t)d;
}

// Works on one part and returns the unclamped result; 255 times a 32-bit operand fits 64 bits
// easily. Negative results are possible and become 0 in clamp_part: 200 xor -1 is -201, hence 0.
int64_t part_arithmetic(int action, int64_t p, int64_t b) {
    switch (action) {
    case A_ADD: return p + b;
    case A_SUBTRACT: return p - b;
    case A_MULTIPLY: return p * b;
    case A_DIVIDE:
        if (b == 0) raise_error_0(ERR_ZERO_DIVIDE);
        return p / b;
    case A_REMAINDER:
        if (b == 0) raise_error_0(ERR_ZERO_DIVIDE);
        return p % b;
    case A_AND: return p & b;
    case A_OR: return p | b;
    // tuple_actions refuses A_POWER before it gets this far; otherwise it would be answered as
    // xor.
    default: return p ^ b;  // A_XOR
    }
}

Value* tuple_arithmetic(Value* args, int action) {
    Value* first = args;
    const Value* second = args + add_args::value2;
    int n = val_tuple_len(first);
    uint8_t* parts = val_tuple(first);
    if (is_type(second, T_TUPLE)) {
        // Check every part first, so that an error leaves argument 1 as it was.
        int length = val_tuple_len(second) > n ? val_tuple_len(second) : n;
        uint8_t result[MAX_TUPLE];
        for (int i = 0; i < length; i++) {
            int64_t b = i < val_tuple_len(second) ? val_tuple(second)[i] : 0;
            result[i] = clamp_part(part_arithmetic(action, i < n ? parts[i] : 0, b));
        }
        return new_tuple(first, result, length);
    }
    uint8_t result[MAX_TUPLE];
    // Multiplying and dividing keep the decimal's fraction: parts 10 and 5 times 1.5 give 15 and
    // 7. The other actions truncate it first, so adding 1.9 adds 1.
    if (is_type(second, T_DECIMAL) && (action == A_MULTIPLY || action == A_DIVIDE)) {
        double d = val_decimal(second);
        if (action == A_DIVIDE && d == 0.0) raise_error_0(ERR_ZERO_DIVIDE);
        for (int i = 0; i < n; i++) result[i] = clamp_part(action == A_MULTIPLY ? parts[i] * d : parts[i] / d);
        return new_tuple(first, result, n);
    }
    // tuple_actions lets through tuples, integers and decimals alone, so what is neither of the
    // other two is an integer here.
    int64_t k = is_type(second, T_DECIMAL) ? truncate_decimal(val_decimal(second)) : val_int(second);
    for (int i = 0; i < n; i++) result[i] = clamp_part(part_arithmetic(action, parts[i], k));
    return new_tuple(first, result, n);
}

Value* tuple_comparison(Value* args, int action) {
    Value* first = args;
    const Value* second = args + add_args::value2;
    // Integers and decimals pass the type check in tuple_actions and end here: equality gets an
    // answer, ordering, minimum and maximum raise.
    if (!is_type(second, T_TUPLE)) {
        if (is_equality_action(action)) return logic_value(unlike_equality_answer(action));
        raise_error_1(ERR_INVALID_ARG, second);
    }
    if (val_tuple_len(second) > val_tuple_len(first)) set_tuple_length(first, val_tuple_len(second));
    int c = compare_tuples(first, second);
    switch (action) {
    case A_MINIMUM:
        // The copy is made only on a strict difference, so a tie answers argument 1.
        if (c > 0) *first = *second;
        return first;
    case A_MAXIMUM:
        if (c < 0) *first = *second;
        return first;
    }
    return logic_value(ordering_answer(action, c));
}

// The 1-based index of a pick, poke or path step (logic true 1, false 2).
int64_t tuple_index(const Value* index) {
    switch (val_type(index)) {
    case T_INTEGER: return val_int(index);
    case T_LOGIC: return val_logic(index) ? 1 : 2;
    case T_DECIMAL: {
        double d = val_decimal(index);
        // An unusable decimal, NaN included, becomes 0, which is outside every tuple: pick then
        // answers none and poke raises.
        return (d > -2147483649.0 && d < 2147483648.0) ? (int64_t)d : 0;
    }
    default: raise_error_1(ERR_INVALID_ARG, index);
    }
}

Value* pick_part(const Value* tuple, int64_t i) {
    // The bound is the tuple's own length, not MAX_TUPLE, so the zero parts behind it cannot be
    // picked.
    if (i < 1 || i > val_tuple_len(tuple)) return NONE_VALUE;
    set_integer(INT_RESULT, val_tuple(tuple)[i - 1]);
    return INT_RESULT;
}

// first ... tenth and last: an index outside the tuple is an error.
Value* nth_part(const Value* tuple, int64_t i) {
    // Checked ahead of pick_part, which would answer none. For an empty tuple, last arrives with i
    // = 0 and raises as well.
    if (i < 1 || i > val_tuple_len(tuple)) {
        Value index;
        set_integer(&index, (int32_t)i);
        raise_error_1(ERR_OUT_OF_RANGE, &index);
    }
    return pick_part(tuple, i);
}

Value* poke_part(Value* tuple, const Value* index, const Value* value) {
    int64_t i = tuple_index(index);
    if (i < 1 || i > val_tuple_len(tuple)) raise_error_1(ERR_OUT_OF_RANGE, index);
    // Poking none cuts the tuple off before that part: at index 3 two parts remain, at index 1 the
    // tuple becomes empty.
    if (is_none(value)) {
        set_tuple_length(tuple, (int)i - 1);
    } else if (is_type(value, T_INTEGER)) {
        // A poked integer is clamped: 300 is stored as 255.
        val_tuple(tuple)[i - 1] = clamp_part((int64_t)val_int(value));
    } else {
        raise_error_1(ERR_INVALID_ARG, value);
    }
    return tuple;
}

Value* tuple_from(Value* result, const Value* spec) {
    uint8_t parts[MAX_TUPLE];
    switch (val_type(spec)) {
    case T_TUPLE: *result = *spec; return result;
    case T_STRING: {
        Value scanned;
        // The token must also turn out to be a tuple, as the scanner can report success with
        // another type. Text that fails either test goes on to the error at the end.
        if (scan_tuple_token(val_bytes_at(spec), val_length(spec), &scanned) && is_type(&scanned, T_TUPLE)) {
            *result = scanned;
            return result;
        }
        break;
    }
    case T_BINARY:
    case T_ISSUE: {
        uint32_t n = val_length(spec);
        // Surplus bytes of a binary or issue are dropped silently, while a block with too many
        // items raises.
        if (n > MAX_TUPLE) n = MAX_TUPLE;
        return new_tuple(result, val_bytes_at(spec), (int)n);
    }
    default:
        if (is_block_type(val_type(spec))) {
            int n = 0;
            Value block = block_spec_values(spec);  // lists and past-tail positions
            for (const Value* item = val_block_at(&block); !is_end(item); ++item) {
                if (!is_type(item, T_INTEGER)) raise_error_1(ERR_INVALID_ARG, item);
                if (n == MAX_TUPLE) raise_error_1(ERR_OUT_OF_RANGE, item);
                // Keeps the low eight bits and does not clamp, unlike arithmetic and poke: 256
                // becomes 0 and -1 becomes 255. Parts gather in a local array, so a bad item
                // further on leaves the result slot unchanged.
                parts[n++] = (uint8_t)(val_int(item) & 0xFF);
            }
            return new_tuple(result, parts, n);
        }
        break;
    }
    raise_error_1(ERR_INVALID_ARG, spec);
}

}  // namespace

// Slots: actions 1-20 (value1, value2); random (value, /seed, /secure, /only);
// pick (value, index); poke (value, index, new); path (value, selector, new
// value, or unset or end for a plain path); make and to (type, spec).
Value* tuple_actions(Value* args, int action) {
    Value* first = args;
    // For make and to, argument 1 may be no tuple at all; the length read here then has no
    // meaning, and that path does not use it.
    int n = val_tuple_len(first);
    if (is_binary_action(action)) {
        const Value* second = args + add_args::value2;
        uint8_t t = val_type(second);
        if (t != T_TUPLE && t != T_INTEGER && t != T_DECIMAL) {
            if (is_equality_action(action)) return logic_value(unlike_equality_answer(action));
            raise_error_1(ERR_INVALID_ARG, second);
        }
        if (action == A_POWER) raise_action_not_supported(T_TUPLE, action);
        // Relies on the numbering of the actions: the binary ones below A_SAMEQ are arithmetic,
        // the rest comparisons.
        if (action < A_SAMEQ) return tuple_arithmetic(args, action);
        return tuple_comparison(args, action);
    }
    uint8_t* parts = val_tuple(first);
    switch (action) {
    case A_COMPLEMENT:
        // The complement is computed as an int, and the cast keeps its low byte: 200 becomes 55.
        for (int i = 0; i < n; i++) parts[i] = (uint8_t)~parts[i];
        return first;
    case A_RANDOM: {
        // A part p is replaced by a value in 0 ... p - 1. Zero parts are skipped, as a remainder
        // by 0 is undefined.
        bool secure = ref(args, random_args::secure);
        for (int i = 0; i < n; i++)
            if (parts[i]) parts[i] = (uint8_t)(next_random(secure) % parts[i]);
        return first;
    }
    case A_ZEROQ:
        for (int i = 0; i < n; i++)
            if (parts[i]) return FALSE_VALUE;
        return TRUE_VALUE;
    case A_LENGTHQ:
        set_integer(INT_RESULT, n);
        return INT_RESULT;
    case A_PICK: return pick_part(first, tuple_index(args + pick_args::index));
    case A_FIRST: case A_SECOND: case A_THIRD: case A_FOURTH: case A_FIFTH:
    case A_SIXTH: case A_SEVENTH: case A_EIGHTH: case A_NINTH: case A_TENTH:
        // Turns the action number into an index, which needs A_FIRST ... A_TENTH to be
        // consecutive.
        return nth_part(first, action - A_FIRST + 1);
    case A_LAST: return nth_part(first, n);
    case A_POKE: return poke_part(first, args + poke_args::index, args + poke_args::data);
    case A_PATH:
        if (is_plain_path_step(args)) return pick_part(first, tuple_index(args + path_args::selector));
        return poke_part(first, args + path_args::selector, args + path_args::new_value);
    case A_MAKE:
    // The new tuple overwrites argument 1's slot, where the target type stood.
    case A_TO: return tuple_from(first, args + make_args::spec);
    }
    raise_action_not_supported(T_TUPLE, action);
}

// ---- the slot row ------------------------------------------------------------------

static int compare_tuple_values(const Value* a, const Value* b, bool) { return compare_tuples(a, b); }

// Mold and form share one function, so a tuple reads the same in both. The parts lie in the cell
// itself, which leaves nothing to mark.
extern constinit const TypeSlots tuple_slots = {
    .actions = tuple_actions,
    .mold = mold_tuple,
    .form = mold_tuple,
    .compare = compare_tuple_values,
    .hash = hash_tuple,
    .mark = MarkLayout::nothing,
};
