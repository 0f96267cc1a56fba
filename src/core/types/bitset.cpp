// The bitset! action handler. A bitset is a width-1 series of bytes; the bit
// of character or number c is bit c mod 8 (least significant first) of byte
// c div 8, counted from the bitset's position. Sets made from text have 256
// bits. New bitsets answer in argument 1's slot.
#include "core/hash.h"
#include "core/natives.h"
#include "core/error.h"
#include "core/symbols.h"
#include "core/types/handlers.h"
#include "core/mold_internal.h"
#include "core/value_hash.h"

#include <cstring>

namespace {

constexpr uint32_t TEXT_SET_BYTES = 32;  // 256 bits: every 8-bit character

// A view of a bitset's bytes, not a copy: writing through it changes the series. It holds a raw
// pointer and a count taken once, so take it again if the series is replaced or resized.
struct Bits {
    uint8_t* bytes;
    uint32_t count;  // bits from the position
};

Bits bits_of(const Value* bitset) { return {val_bytes_at(bitset), val_length(bitset) * 8}; }

// Numbers at or beyond the end count as not set, so callers may pass any number. Bit 10, for
// example, is bit 2 of byte 1.
bool bit_is_set(Bits b, uint32_t n) { return n < b.count && (b.bytes[n >> 3] >> (n & 7) & 1); }

// Has no range check, unlike bit_is_set: the caller must make sure that n is below b.count, or the
// write lands outside the set.
void set_bit(Bits b, uint32_t n, bool on) {
    uint8_t mask = (uint8_t)(1u << (n & 7));
    if (on) b.bytes[n >> 3] |= mask;
    else b.bytes[n >> 3] &= (uint8_t)~mask;
}

// A new bitset of `bytes` zero bytes, in `cell`.
Value* new_bitset(Value* cell, uint32_t bytes) {
    Series* s = make_string(nullptr, bytes);
    // The extra byte is the terminator after the tail, which must be zero as well.
    std::memset(ser_data(s), 0, (size_t)bytes + 1);
    s->tail = bytes;
    set_series_value(cell, T_BITSET, s, 0);
    return cell;
}

Value* bitset_comparison(Value* args, int action) {
    const Value* second = args + add_args::value2;
    if (!is_type(second, T_BITSET)) {
        // Against another datatype an equality test still gets an answer; orderings, minimum and
        // maximum raise an error.
        if (is_equality_action(action)) return logic_value(unlike_equality_answer(action));
        raise_type_error(ERR_EXPECT_SET, T_BITSET, val_type(second));
    }
    int c = compare_strings(args, second, true);  // exact bytes
    switch (action) {
    case A_MINIMUM:
        // Minimum and maximum answer in argument 1's slot by copying the cell, so the result
        // shares the series of the chosen bitset.
        if (c > 0) *args = *second;
        return args;
    case A_MAXIMUM:
        if (c < 0) *args = *second;
        return args;
    }
    return logic_value(ordering_answer(action, c));
}

// Sets the bit of every character of a string value from its position.
void set_text_bits(Bits b, const Value* text, bool beyond_is_error) {
    const uint8_t* p = val_bytes_at(text);
    for (uint32_t i = 0, n = val_length(text); i < n; i++) {
        // With `beyond_is_error` the first character outside the set raises an error, after the
        // characters before it have been added; otherwise such characters are skipped.
        if (p[i] >= b.count) {
            if (beyond_is_error) raise_error_1(ERR_INVALID_ARG, text);
            continue;
        }
        set_bit(b, p[i], true);
    }
}

void fill_from_block(Bits b, const Value* spec) {
    Value values = block_spec_values(spec);  // lists and past-tail positions
    for (const Value* item = val_block_at(&values); !is_end(item); ++item) {
        if (is_type(item, T_CHAR)) {
            uint32_t low = val_char(item);
            // Looking ahead is within bounds because the block closes with an end cell: `dash` is
            // at worst that cell, and `high` is read only once `dash` is known to be a word.
            const Value* dash = item + 1;
            if (is_type(dash, T_WORD) && symbol_length(val_word_sym(dash)) == 1 &&
                symbol_text(val_word_sym(dash))[0] == '-') {
                const Value* high = dash + 1;
                if (!is_type(high, T_CHAR) || val_char(high) < low) raise_error_0(ERR_PAST_END);
                // Both ends belong to the range: #"a" - #"c" sets bits 97, 98 and 99. A reversed
                // range has already raised an error.
                for (uint32_t c = low; c <= val_char(high); c++) set_bit(b, c, true);
                // Moves to the upper char so that the loop's own step goes past the whole range.
                item = high;
            } else {
                set_bit(b, low, true);
            }
        } else if (is_string_type(val_type(item))) {
            set_text_bits(b, item, false);
        } else {
            raise_error_1(ERR_INVALID_ARG, item);
        }
    }
}

Value* bitset_from(Value* result, const Value* spec) {
    uint8_t t = val_type(spec);
    if (t == T_INTEGER) {
        int32_t n = val_int(spec);
        // An integer is a count of bits and must fill whole bytes: 16 makes a two-byte empty set,
        // 12 raises an error.
        if (n < 0 || n % 8) raise_error_1(ERR_INVALID_ARG, spec);
        return new_bitset(result, (uint32_t)n / 8);
    }
    if (t == T_BINARY) {
        uint32_t n = val_length(spec);
        const uint8_t* source = val_bytes_at(spec);
        Value made;
        new_bitset(&made, n);
        // A binary gives the bytes of the set directly, from its position, so the set has as many
        // bits as the binary had, not a fixed 256.
        std::memcpy(val_bytes_at(&made), source, n);
        *result = made;
        return result;
    }
    if (t != T_CHAR && !is_string_type(t) && !is_block_type(t)) raise_error_1(ERR_INVALID_ARG, spec);
    // The spec may be argument 1's neighbour; build in a local cell first.
    Value made;
    new_bitset(&made, TEXT_SET_BYTES);
    GcProtectScope scope;
    // Reading a block spec may allocate, and until the end only this local cell refers to the new
    // series, so it is protected while it is filled.
    push_gc_protect(&made);
    Bits b = bits_of(&made);
    if (t == T_CHAR) set_bit(b, val_char(spec), true);
    else if (is_string_type(t)) set_text_bits(b, spec, false);
    else fill_from_block(b, spec);
    *result = made;
    return result;
}

// The bit an integer or char names: integers must lie in the set.
bool bit_number(const Value* v, Bits b, uint32_t* n) {
    // A char is not checked against the size of the set, so each caller must do that itself before
    // it writes.
    if (is_type(v, T_CHAR)) {
        *n = val_char(v);
        return true;
    }
    if (is_type(v, T_INTEGER)) {
        if (val_int(v) < 0 || (uint32_t)val_int(v) >= b.count) raise_error_1(ERR_INVALID_ARG, v);
        *n = (uint32_t)val_int(v);
        return true;
    }
    return false;
}

Value* find_in_bitset(const Value* bitset, const Value* value) {
    Bits b = bits_of(bitset);
    uint32_t n;
    // A char beyond the end of the set is simply not found, while an integer outside it has
    // already raised an error in bit_number.
    if (bit_number(value, b, &n)) return bit_is_set(b, n) ? TRUE_VALUE : NONE_VALUE;
    if (!is_string_type(val_type(value))) raise_error_1(ERR_INVALID_ARG, value);
    if (b.count == 0) raise_error_1(ERR_OUT_OF_RANGE, value);
    const uint8_t* p = val_bytes_at(value);
    // A string is found only if each of its characters is in the set. An empty string therefore
    // answers true, provided the set has any bits.
    for (uint32_t i = 0, length = val_length(value); i < length; i++)
        if (!bit_is_set(b, p[i])) return NONE_VALUE;
    return TRUE_VALUE;
}

Value* insert_into_bitset(Value* bitset, const Value* value) {
    Bits b = bits_of(bitset);
    uint32_t n;
    if (bit_number(value, b, &n)) {
        // Can only be reached by a char, since bit_number has checked integers. Inserting does not
        // make the set grow.
        if (n >= b.count) raise_error_1(ERR_INVALID_ARG, value);
        set_bit(b, n, true);
    } else if (is_string_type(val_type(value))) {
        set_text_bits(b, value, true);
    } else {
        raise_error_1(ERR_INVALID_ARG, value);
    }
    return bitset;
}

Value* remove_from_bitset(Value* bitset, bool part, const Value* range) {
    // Without /part there is nothing that says which bits to remove, so a plain remove raises an
    // error.
    if (!part) raise_error_1(ERR_INVALID_ARG, bitset);
    Bits b = bits_of(bitset);
    uint32_t n;
    if (bit_number(range, b, &n)) {
        // Removing a character that the set has no room for changes nothing, whereas inserting it
        // raises an error.
        if (n < b.count) set_bit(b, n, false);
    } else if (is_string_type(val_type(range))) {
        const uint8_t* p = val_bytes_at(range);
        for (uint32_t i = 0, length = val_length(range); i < length; i++)
            if (p[i] < b.count) set_bit(b, p[i], false);
    } else {
        raise_error_1(ERR_INVALID_ARG, range);
    }
    return bitset;
}

}  // namespace

// Slots: actions 10-20 (value1, value2); find (series, value, refinements...);
// make and to (type, spec); copy (value, /part, range, /deep); insert (series,
// value, ...); remove (series, /part, range); clear (series).
Value* bitset_actions(Value* args, int action) {
    if (is_comparison_action(action)) return bitset_comparison(args, action);
    switch (action) {
    case A_NEGATE:
    case A_COMPLEMENT: {
        uint32_t n = val_length(args);
        Value made;
        new_bitset(&made, n);
        const uint8_t* source = val_bytes_at(args);
        uint8_t* target = val_bytes_at(&made);
        // The complement covers just the bits the set has: an empty 256-bit set becomes a full
        // one, and characters beyond a shorter set stay outside. The new series leaves the old set
        // unchanged.
        for (uint32_t i = 0; i < n; i++) target[i] = (uint8_t)~source[i];
        *args = made;
        return args;
    }
    // The tail test asks whether the set is empty: it holds when no bit is set from the position
    // on, however long the set is.
    case A_TAILQ: {
        uint32_t n = val_length(args);
        const uint8_t* p = val_bytes_at(args);
        for (uint32_t i = 0; i < n; i++)
            if (p[i]) return FALSE_VALUE;
        return TRUE_VALUE;
    }
    case A_LENGTHQ:
        set_integer(INT_RESULT, (int32_t)(val_length(args) * 8));
        return INT_RESULT;
    case A_FIND: return find_in_bitset(args, args + find_args::value);
    case A_MAKE:
    case A_TO: return bitset_from(args, args + make_args::spec);
    case A_COPY: {
        uint32_t n = val_length(args);
        Value made;
        new_bitset(&made, n);
        std::memcpy(val_bytes_at(&made), val_bytes_at(args), n);
        *args = made;
        return args;
    }
    case A_INSERT: return insert_into_bitset(args, args + insert_args::value);
    case A_REMOVE: return remove_from_bitset(args, ref(args, remove_args::part), args + remove_args::range);
    case A_CLEAR: {
        uint32_t n = val_length(args);
        // Clears the bits but keeps the bytes, so the length stays the same and characters can be
        // inserted again.
        std::memset(val_bytes_at(args), 0, n);
        return args;
    }
    }
    raise_action_not_supported(T_BITSET, action);
}

// ---- the slot row ------------------------------------------------------------------

static int compare_bitsets(const Value* a, const Value* b, bool) { return compare_strings(a, b, true); }  // exact bytes

extern constinit const TypeSlots bitset_slots = {
    .actions = bitset_actions,
    .mold = mold_bitset,
    .form = mold_bitset,
    .compare = compare_bitsets,
    .hash = hash_binary,
    .mark = MarkLayout::bytes,
};
