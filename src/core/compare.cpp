// Value order and the smallest and largest search (see compare.h; the
// searches are search.cpp, the sort engine sort.cpp).
// Nothing here allocates or runs script code.
#include "core/compare.h"
#include "core/error.h"
#include "core/eval.h"
#include "core/hash.h"
#include "core/number.h"
#include "core/symbols.h"
#include "core/types/slots.h"

#include <cstring>
#include <vector>

namespace {

// Ranks two values by a signed number and builds the extreme search and the comparison answers on
// it. compare_values is the hub: it settles mixed datatypes itself and hands equal ones to the
// compare slot of their type, and compare_blocks calls back into it for each pair of cells. Only
// the sign of a result counts, since some paths return differences of bytes or type numbers.
// find_extreme_position uses the same order, but reads string bytes directly.
bool types_alike(uint8_t a, uint8_t b) { return a == b || (is_number_type(a) && is_number_type(b)); }

}  // namespace

uint32_t get_series_length(const Value* series) { return val_length(series); }

// Without a refinement the scan runs to the frame's length. Words a b /only c give 2.
uint32_t count_function_args(const Value* func) {
    Frame* f = frm(val_func_frame(func));
    uint32_t n = frame_length(f);
    const Value* keys = ser_cells(frame_words(f));
    uint32_t i = 0;
    while (i < n && val_type(keys + i) != T_REFINEMENT) ++i;
    return i;
}

// False as soon as one of these structures has another size than 16 bytes, or a cell needs more
// than 8-byte alignment.
bool check_alignment() {
    return sizeof(Value) == 16 && sizeof(Series) == 16 && sizeof(Frame) == 16 && alignof(Value) <= 8;
}

// ---- value order ------------------------------------------------------------------------

int compare_values(const Value* a, const Value* b, bool case_sensitive) {
    uint8_t ta = val_type(a), tb = val_type(b);
    if (ta != tb) {
        if (is_number_type(ta) && is_number_type(tb)) return compare_decimals(number_as_double(a), number_as_double(b));
        return (int)ta - (int)tb;
    }
    return type_slots[ta].compare(a, b, case_sensitive);
}

// Has the signature of a compare slot. Values ranked by it all tie, so an extreme search over them
// keeps its starting position.
int compare_as_equal(const Value*, const Value*, bool) { return 0; }

int compare_strings(const Value* a, const Value* b, bool case_sensitive) {
    uint32_t la = val_length(a), lb = val_length(b);
    uint32_t n = la < lb ? la : lb;
    // With n at 0 one side has no bytes from its index on, so no address is formed; compare_text
    // then decides by length alone and never reads the null pointers.
    return compare_text(n ? val_bytes_at(a) : nullptr, la, n ? val_bytes_at(b) : nullptr, lb, case_sensitive);
}

int compare_binaries(const Value* a, const Value* b, bool image) {
    uint32_t la = val_length(a), lb = val_length(b);
    uint32_t n = la < lb ? la : lb;
    if (n) {
        // An image index counts pixels of 4 bytes, so index 3 starts at byte 12; a binary counts
        // single bytes.
        uint32_t unit = image ? 4 : 1;
        const uint8_t* pa = ser_data(val_series(a)) + (size_t)val_index(a) * unit;
        const uint8_t* pb = ser_data(val_series(b)) + (size_t)val_index(b) * unit;
        int c = std::memcmp(pa, pb, (size_t)n * unit);
        if (c) return c;
    }
    return order_of(la, lb);
}

int compare_blocks(const Value* a, const Value* b, bool case_sensitive) {
    // The same series at the same index is equal without a walk, which also settles a block
    // compared with itself before any recursion.
    if (val_series_handle(a) == val_series_handle(b) && val_index(a) == val_index(b)) return 0;
    check_stack_depth();  // blocks that hold each other would recurse without end
    const Value* pa = block_cells_at(a);
    const Value* pb = block_cells_at(b);
    for (; !is_end(pa) && types_alike(val_type(pa), val_type(pb)); ++pa, ++pb) {
        int c = compare_values(pa, pb, case_sensitive);
        if (c) return c;
    }
    // Reached at an end cell or at the first pair of unlike types, and the type numbers decide;
    // two blocks ending together give 0. Integer and decimal count as alike, so [1 2.0] against
    // [1.0 3] is settled by 2.0 and 3.
    return (int)val_type(pa) - (int)val_type(pb);
}

// ---- smallest and largest ------------------------------------------------------------------------

Value* find_extreme_position(const Value* series, int32_t skip, bool maximum, bool case_sensitive) {
    uint32_t step = skip < 1 ? 1 : (uint32_t)skip;
    uint8_t type = val_type(series);
    if (type == T_BITSET || type == T_IMAGE) raise_error_1(ERR_INVALID_ARG, series);
    // The test is strict, so the first of several equal elements wins: the minimum of "bAca"
    // without case is position 1, and the "a" at 3 does not replace it.
    auto better = [&](int c) { return maximum ? c > 0 : c < 0; };
    uint32_t best;
    if (type == T_LIST) {
        uint32_t e = val_index(series);
        if (e == 0) return NONE_VALUE;
        const ListNode* nodes = list_nodes(series);
        if (nodes[e].prev == LIST_FREE) raise_error_0(ERR_PAST_END);
        best = e;
        for (;;) {
            // Node 0 marks the end of a list, so a stride that runs out of nodes stops at 0 and
            // ends the search.
            for (uint32_t k = 0; k < step && e; ++k) e = nodes[e].next;
            if (!e) break;
            if (better(compare_values(list_entry_value(series, e), list_entry_value(series, best), case_sensitive)))
                best = e;
        }
    } else {
        Series* s = val_series(series);
        uint32_t pos = val_index(series);
        if (pos >= s->tail) return NONE_VALUE;
        best = pos;
        if (is_string_type(type)) {
            const uint8_t* b = ser_bytes(s);
            auto key = [&](uint32_t i) { return case_sensitive ? b[i] : fold_byte(b[i]); };
            // The 64-bit counter cannot wrap when a large step is added near the top of the 32-bit
            // range. With a step of 2, only positions 0, 2, 4 and so on from the start take part.
            for (uint64_t i = (uint64_t)pos + step; i < s->tail; i += step)
                if (better(order_of(key((uint32_t)i), key(best)))) best = (uint32_t)i;
        } else {
            for (uint64_t i = (uint64_t)pos + step; i < s->tail; i += step)
                if (better(compare_values(ser_cell(s, (uint32_t)i), ser_cell(s, best), case_sensitive)))
                    best = (uint32_t)i;
        }
    }
    *RESULT_VALUE = *series;
    set_val_index(RESULT_VALUE, best);
    return RESULT_VALUE;
}

Value* comparison_answer(int c, int action, Value* a, Value* b) {
    switch (action) {
    case A_EQUALQ: case A_STRICT_EQUALQ: return logic_value(c == 0);
    case A_NOT_EQUALQ: case A_STRICT_NOT_EQUALQ: return logic_value(c != 0);
    case A_GREATERQ: return logic_value(c > 0);
    case A_LESSERQ: return logic_value(c < 0);
    case A_GREATER_OR_EQUALQ: return logic_value(c >= 0);
    case A_LESSER_OR_EQUALQ: return logic_value(c <= 0);
    // On a tie both minimum and maximum answer a, the first operand.
    case A_MINIMUM: return c > 0 ? b : a;
    default: return c >= 0 ? a : b;  // maximum
    }
}
