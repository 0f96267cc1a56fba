// Series, text and encoding natives: retyping strings, base 2/16/64, URL
// unescaping, case and tab conversion, new-line markers, reversal, bit shifts,
// hexadecimal issues, and the Internet checksum. Most change their argument in
// place and answer it.
#include "natives.h"
#include "error.h"
#include "find.h"
#include "hash.h"
#include "mold.h"
#include "scan.h"

#include <utility>

// Actions and natives handled by the same code below keep these slots alike.
ZV_SAME_SLOT(enbase_args, debase_args, base);
// base_argument reads /base and its value through enbase_args for debase as well, so both natives
// must keep these slots in the same places or debase would read the wrong argument.
ZV_SAME_SLOT(enbase_args, debase_args, base_value);
ZV_SAME_SLOT(lowercase_args, uppercase_args, part);
ZV_SAME_SLOT(lowercase_args, uppercase_args, range);

// ---- retyping and bases --------------------------------------------------------

static Value* retype(Value* args, uint8_t type) {
    *RESULT_VALUE = *args;
    // The cell is copied and retyped, not the bytes: the answer shares the argument's series, so a
    // change made through one shows in the other.
    set_val_type(RESULT_VALUE, type);
    return RESULT_VALUE;
}
ZV_NATIVE(as_string) { (void)position; return retype(args, T_STRING); }
ZV_NATIVE(as_binary) { (void)position; return retype(args, T_BINARY); }

// Answers 64 when /base is absent and also when its value is not an integer. Other integers come
// back unchecked, so both callers must reject what is not 2, 16 or 64.
static int base_argument(Value* args) {
    Value* base = args + enbase_args::base_value;
    return ref(args, enbase_args::base) && val_type(base) == T_INTEGER ? val_int(base) : 64;
}

ZV_NATIVE(debase) {
    (void)position;
    int base = base_argument(args);
    if (base != 2 && base != 16 && base != 64) return NONE_VALUE;
    Series* out = nullptr;
    if (!decode_binary_base(val_bytes_at(args), val_length(args), base, -1, &out) || !out) return NONE_VALUE;
    set_series_value(RESULT_VALUE, T_BINARY, out, 0);
    return RESULT_VALUE;
}

ZV_NATIVE(enbase) {
    (void)position;
    int base = base_argument(args);
    if (base != 2 && base != 16 && base != 64) return NONE_VALUE;
    // Until set_series_value stores it, no value refers to `out`; protection keeps it and the
    // source copy alive if a collection runs while the digits are written.
    GcProtectScope scope;
    Value source = *args;
    push_gc_protect(&source);
    Series* out = make_string(nullptr, 0);
    protect_series(out);
    const uint8_t* data = val_bytes_at(&source);
    uint32_t n = val_length(&source);
    if (base == 16) write_binary_base16(out, data, n, false);
    else if (base == 2) write_binary_base2(out, data, n, false);
    else write_binary_base64(out, data, n, false);
    set_series_value(RESULT_VALUE, T_STRING, out, 0);
    return RESULT_VALUE;
}

static int hex_digit(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    c |= 0x20;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

ZV_NATIVE(dehex) {
    (void)position;
    const uint8_t* s = val_bytes_at(args);
    uint32_t n = val_length(args);
    // One output byte per input byte is enough: an escape shrinks three bytes to one and the rest
    // is copied one for one.
    Series* out = make_string(nullptr, n);
    uint8_t* w = ser_bytes(out);
    uint32_t k = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (s[i] == '%' && i + 2 < n) {
            int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
            // Zero stands both for bad digits and for a real %00. Either way the percent sign is
            // copied as it is and the next two characters are read as plain text, so "%41%zz%00"
            // gives "A%zz%00".
            int byte = hi < 0 || lo < 0 ? 0 : hi * 16 + lo;
            if (byte) { w[k++] = (uint8_t)byte; i += 2; continue; }
        }
        w[k++] = s[i];
    }
    out->tail = k;
    terminate_series(out);
    set_series_value(RESULT_VALUE, T_STRING, out, 0);
    return RESULT_VALUE;
}

// ---- part ranges ---------------------------------------------------------------

// The units a /part range selects, for natives that accept an integer or a
// position in the same series; `minimum` is the smallest count allowed.
static uint32_t native_part(Value* value, Value* range, int32_t minimum) {
    if (val_type(range) == T_INTEGER) {
        // The minimum applies to integer counts; a position must instead lie in the same series,
        // since a distance between two different series has no meaning.
        if (val_int(range) < minimum) raise_error_1(ERR_OUT_OF_RANGE, range);
    } else if (!has_series(val_type(range)) || val_series_handle(range) != val_series_handle(value)) {
        raise_error_1(ERR_INVALID_ARG, range);
    }
    return get_part_length(value, range);
}

// ---- case -------------------------------------------------------------------------

static Value* convert_case(Value* args, const uint8_t* map) {
    Value* v = args;
    if (val_type(v) == T_CHAR) {
        uint32_t c = val_char(v);
        set_char(CHAR_RESULT, c < 256 ? map[c] : c);
        return CHAR_RESULT;
    }
    uint32_t n = ref(args, lowercase_args::part) ? native_part(v, args + lowercase_args::range, 0) : val_length(v);
    uint8_t* s = val_bytes_at(v);
    // Writes into the series itself, so other values that share it see the new case too.
    for (uint32_t i = 0; i < n; ++i) s[i] = map[s[i]];
    return v;
}
ZV_NATIVE(lowercase) { (void)position; return convert_case(args, lower_case_map); }
ZV_NATIVE(uppercase) { (void)position; return convert_case(args, upper_case_map); }

// ---- tabs -------------------------------------------------------------------------

static int32_t tab_size(Value* args) {
    if (!ref(args, entab_args::size)) return 4;
    if (val_int(args + entab_args::number) < 1) raise_error_1(ERR_OUT_OF_RANGE, args + entab_args::number);
    return val_int(args + entab_args::number);
}

ZV_NATIVE(entab) {
    (void)position;
    int32_t size = tab_size(args);
    Series* s = val_series(args);
    uint8_t* data = ser_bytes(s);
    // A position past the tail (the string shrank) has nothing to convert:
    // taking it as the start would stretch the tail over stale bytes.
    uint32_t from = val_index(args) < s->tail ? val_index(args) : s->tail, end = s->tail, w = from;
    // `r` reads and `w` writes in the same buffer. Each step writes no more bytes than have been
    // read, so `w` cannot pass `r` and unread text is not overwritten.
    uint32_t r = from;
    while (r < end) {
        int32_t spaces = 0;
        // Leading white space of a line: runs of `size` spaces become tabs.
        while (r < end) {
            uint8_t c = data[r];
            if (c == ' ') {
                // With size 4, six leading spaces give one tab here and leave two pending, which
                // are written back as spaces after this loop.
                if (++spaces == size) { data[w++] = '\t'; spaces = 0; }
                ++r;
            } else if (c == '\t') {
                spaces = 0;  // spaces pending before a tab are dropped
                data[w++] = data[r++];
            } else if (c == '\n') {
                // A line of nothing but white space ends here: its pending spaces are dropped, and
                // the loop goes on with the leading white space of the next line.
                spaces = 0;
                data[w++] = data[r++];
            } else {
                break;
            }
        }
        while (spaces-- > 0) data[w++] = ' ';
        while (r < end && data[r] != '\n') data[w++] = data[r++];
        if (r < end) data[w++] = data[r++];
    }
    s->tail = w;
    terminate_series(s);
    return args;
}

// Runs in two passes: the first adds up the exact length, the second writes it. Both must step
// `column` by the same rules, or the writes would not match the space allocated.
ZV_NATIVE(detab) {
    (void)position;
    // Unlike entab, a size of 0 is accepted: tabs are then removed. The later tests of `size` also
    // keep it from being used as a zero divisor.
    int32_t size = ref(args, detab_args::size) ? val_int(args + detab_args::number) : 4;
    if (ref(args, detab_args::size) && size < 0) raise_error_1(ERR_OUT_OF_RANGE, args + detab_args::number);
    Series* s = val_series(args);
    uint32_t from = val_index(args) < s->tail ? val_index(args) : s->tail;  // as in entab
    uint64_t needed = from;
    int64_t column = 0;
    for (uint32_t i = from; i < s->tail; ++i) {
        uint8_t c = ser_bytes(s)[i];
        // A tab fills up to the next stop: with size 4 and column 5 it adds 4 - 1 = 3 spaces,
        // reaching column 8. Columns count from the value's position or the last new-line.
        if (c == '\t') { if (size) { int64_t add = size - column % size; needed += add; column += add; } }
        else if (c == '\n') { needed++; column = 0; }
        else { needed++; column++; }
    }
    if (needed > MAX_SERIES_BYTES) raise_error_0(ERR_NO_MEMORY);
    Series* out = make_series(needed + 1, 1, false);
    uint8_t* w = ser_bytes(out);
    const uint8_t* data = ser_bytes(s);
    // The text before the position is copied unchanged, so the index in the argument still points
    // to the same place in the new series.
    std::memcpy(w, data, from);
    uint64_t k = from;
    column = 0;
    for (uint32_t i = from; i < s->tail; ++i) {
        uint8_t c = data[i];
        if (c == '\t') {
            if (size) { int64_t add = size - column % size; for (int64_t j = 0; j < add; ++j) w[k++] = ' '; column += add; }
        } else {
            w[k++] = c;
            column = c == '\n' ? 0 : column + 1;
        }
    }
    out->tail = (uint32_t)k;
    terminate_series(out);
    // Only the argument's cell is moved to the new series; other values that refer to the old one
    // keep their tabs.
    set_val_series_handle(args, ser_handle(out));
    return args;
}

// ---- new-line markers ---------------------------------------------------------------

ZV_NATIVE(new_line) {
    (void)position;
    bool on = ref(args, new_line_args::value);
    Value* cells = val_block_at(args);
    uint32_t n = val_length(args);
    if (ref(args, new_line_args::skip)) {
        // Sizes below 1 count as 1, which avoids a zero divisor. With size 2, values 0, 2, 4 get
        // `on` and those between get the opposite.
        int32_t size = val_int(args + new_line_args::size) < 1 ? 1 : val_int(args + new_line_args::size);
        for (uint32_t i = 0; i < n; ++i) set_val_new_line(cells + i, (i % (uint32_t)size == 0) ? on : !on);
    } else if (ref(args, new_line_args::all)) {
        for (uint32_t i = 0; i < n; ++i) set_val_new_line(cells + i, on);
    } else if (n) {
        set_val_new_line(cells, on);
    }
    return args;
}

ZV_NATIVE(new_lineq) {
    (void)position;
    return logic_value(val_length(args) && val_new_line(val_block_at(args)));
}

// ---- reverse --------------------------------------------------------------------------

static void reverse_list(Value* list, uint32_t count) {
    // Swap the values along the links: the list keeps its position, which then
    // holds the first value of the reversed part.
    ListNode* nodes = list_nodes(list);
    uint32_t first = val_index(list);
    if (!first || count < 2) return;
    uint32_t last = first;
    for (uint32_t i = 1; i < count && nodes[last].next; ++i) last = nodes[last].next;
    uint32_t a = first, b = last;
    // The two ends walk towards each other and swap values while the links stay put; count / 2
    // swaps leave the middle value of an odd count alone.
    for (uint32_t i = 0; i < count / 2; ++i) {
        std::swap(*list_entry_value(list, a), *list_entry_value(list, b));
        a = nodes[a].next;
        b = nodes[b].prev;
    }
}

ZV_NATIVE(reverse) {
    (void)position;
    Value* v = args;
    uint8_t t = val_type(v);
    if (t == T_PAIR) { set_pair(v, val_pair_y(v), val_pair_x(v)); return v; }
    if (t == T_TUPLE) {
        uint8_t* p = val_tuple(v);
        int n = val_tuple_len(v);
        for (int i = 0; i < n / 2; ++i) std::swap(p[i], p[n - 1 - i]);
        return v;
    }
    uint32_t n;
    // A list's index names a node, not a distance from the head, so its length is counted by
    // following the links until 0.
    if (ref(args, reverse_args::part)) n = native_part(v, args + reverse_args::range, 1);
    else if (t == T_LIST) { n = 0; for (uint32_t e = val_index(v); e; e = list_nodes(v)[e].next) n++; }
    else n = val_length(v);
    if (n < 2) return v;
    if (t == T_LIST) { reverse_list(v, n); return v; }
    Series* s = val_series(v);
    uint32_t w = ser_width(s);
    uint8_t* lo = ser_unit(s, val_index(v));
    uint8_t* hi = lo + (size_t)(n - 1) * w;
    // Holds one unit during a swap, so the series width must not exceed 16 bytes.
    uint8_t tmp[16];
    while (lo < hi) {
        std::memcpy(tmp, lo, w);
        std::memcpy(lo, hi, w);
        std::memcpy(hi, tmp, w);
        lo += w;
        hi -= w;
    }
    // The reversal moved values to other positions, so the index that finds them must be built
    // again.
    if (t == T_HASH) rebuild_hash_index(v, 0);
    return v;
}

// ---- shift and hex ----------------------------------------------------------------------

ZV_NATIVE(shift) {
    (void)position;
    // Keeps the count in 0 to 31, because C++ leaves shifts of a 32-bit value by 32 or more
    // undefined: 33 shifts by 1.
    uint32_t bits = (uint32_t)val_int(args + shift_args::bits) & 31;
    bool left = ref(args, shift_args::left), logical = ref(args, shift_args::logical);
    if (val_type(args) == T_INTEGER) {
        // The unsigned copy makes /logical bring in zeros, while the plain right shift below keeps
        // the sign: -8 by 1 gives 2147483644 with /logical and -4 without.
        uint32_t x = (uint32_t)val_int(args);
        int32_t r;
        if (left) r = (int32_t)(x << bits);
        else if (logical) r = (int32_t)(x >> bits);
        else r = val_int(args) >> bits;
        set_integer(INT_RESULT, r);
        return INT_RESULT;
    }
    uint32_t n = ref(args, shift_args::part) ? native_part(args, args + shift_args::length, 1) : val_length(args);
    uint8_t* p = val_bytes_at(args);
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t b = p[i];
        if (left) b = (uint8_t)(b << bits);
        else if (logical) b = (uint8_t)((int8_t)b >> (bits > 7 ? 7 : bits));
        else b = (uint8_t)(bits > 7 ? 0 : b >> bits);
        p[i] = b;
    }
    return args;
}

ZV_NATIVE(to_hex) {
    (void)position;
    static const char digits[] = "0123456789ABCDEF";
    char text[8];
    uint32_t x = (uint32_t)val_int(args);
    // Takes four bits at a time from the low end and fills from the right, so there are eight
    // digits with leading zeros: 255 gives 000000FF, -1 gives FFFFFFFF.
    for (int i = 7; i >= 0; --i, x >>= 4) text[i] = digits[x & 15];
    set_string_value(RESULT_VALUE, text, 8);
    set_val_type(RESULT_VALUE, T_ISSUE);
    return RESULT_VALUE;
}

