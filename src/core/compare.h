// Value order, the searches in blocks and strings, the smallest/largest
// search (compare.cpp) and the sort engine (sort.cpp): the primitives every
// series operation shares.
// All of it is pure computation on cells and series, except `sort_series`,
// which may call a script comparator (and so run the collector or raise).
#pragma once

#include "memory.h"
#include "number.h"
#include "scan.h"

// Case folding for every comparison here: the upper-case map.
inline uint8_t fold_byte(uint8_t c) { return upper_case_map[c]; }

template <class T>
inline int order_of(T a, T b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Decimals and money amounts: 0 under the tolerant equality, else 1 when a >= b
// and -1 otherwise. Equal finite values (their difference is exactly 0) and
// values more than 2^-40 of their magnitude apart (and past the denormals)
// are decided without the tolerance's test.
inline int compare_decimals(double a, double b) {
    double gap = a > b ? a - b : b - a;
    if (gap == 0.0) return 0;
    double scale = (a < 0 ? -a : a) > (b < 0 ? -b : b) ? (a < 0 ? -a : a) : (b < 0 ? -b : b);
    if (gap > scale * 0x1p-40 && gap > 0x1p-1000) return a > b ? 1 : -1;
    if (decimal_nearly_equal(a, b)) return 0;
    return a >= b ? 1 : -1;
}

inline double number_as_double(const Value* v) {
    return val_type(v) == T_INTEGER ? (double)val_int(v) : val_decimal(v);
}

// Text order over two byte runs: the first differing pair decides (folded
// unless case-sensitive), then the shorter run is the smaller.
inline int compare_text(const uint8_t* pa, uint32_t la, const uint8_t* pb, uint32_t lb, bool case_sensitive) {
    uint32_t n = la < lb ? la : lb;
    for (uint32_t i = 0; i < n; ++i) {
        if (pa[i] == pb[i]) continue;
        if (case_sensitive) return (int)pa[i] - (int)pb[i];
        int d = (int)fold_byte(pa[i]) - (int)fold_byte(pb[i]);
        if (d) return d;
    }
    return order_of(la, lb);
}

// The cell at a block value's index, or its END cell when the index lies past the tail.
inline const Value* block_cells_at(const Value* block) {
    Series* s = val_series(block);
    uint32_t i = val_index(block);
    return ser_cell(s, i < s->tail ? i : s->tail);
}

// A refinement slot of an action frame that was given (not none, false, end or unset).
inline bool refinement_given(const Value* slot) {
    return !is_none(slot) && !(val_type(slot) == T_LOGIC && !val_logic(slot)) && !is_end(slot) && !is_unset(slot);
}

uint32_t get_series_length(const Value* series);  // units from the index to the tail, 0 past it
uint32_t count_function_args(const Value* func);  // argument words before the first refinement
bool check_alignment();

// Negative, 0 or positive. Different datatypes order by type number, except
// that integer! and decimal! compare by value; values of one datatype by the
// compare slot of its row.
int compare_values(const Value* a, const Value* b, bool case_sensitive);
int compare_strings(const Value* a, const Value* b, bool case_sensitive);
int compare_binaries(const Value* a, const Value* b, bool image);
int compare_blocks(const Value* a, const Value* b, bool case_sensitive);

// The orders of other datatypes, defined with their handlers (types/).
int compare_words(const Value* a, const Value* b, bool case_sensitive);
int compare_times(const Value* a, const Value* b);
int compare_dates(const Value* a, const Value* b);
int compare_pairs(const Value* a, const Value* b);
int compare_tuples(const Value* a, const Value* b);
int compare_events(const Value* a, const Value* b);
int compare_frames(const Value* a, const Value* b, bool case_sensitive);          // object! and port!: the same frame
int compare_function_bodies(const Value* a, const Value* b, bool case_sensitive); // function! and routine!

// ---- searches: each answers the match position, or start + length for none ----------

// The first cell from start that compares equal (no case) to v, or null.
Value* find_equal_cell(Series* block, uint32_t start, const Value* v);
// `count` target cells as a sequence in block[start, start + length).
uint32_t find_in_block(const Value* block, uint32_t start, uint32_t length, const Value* targets,
                       uint32_t count, bool case_sensitive, bool backward, uint32_t skip);
// A text of n >= 1 bytes in the string from its index over length units.
uint32_t find_substring(const Value* string, uint32_t length, const uint8_t* text, uint32_t text_length,
                        bool case_sensitive, bool backward, uint32_t skip);
// `frame` is the frame of `find` (its series from its index, its /with
// wildcards). On a match *pattern_length receives the matched text's length.
uint32_t find_wildcard_text(const Value* frame, uint32_t length, const uint8_t* pattern,
                            uint32_t* pattern_length, bool case_sensitive, bool backward, uint32_t skip);
// 2: the series' bytes from index to tail are exactly the name; 1: equal but
// for letter case; 0 otherwise.
int match_series_name(const Series* s, uint32_t index, const char* name, uint32_t length);
// The series positioned at its smallest (or largest) element in the general
// result cell, or NONE when it is empty.
Value* find_extreme_position(const Value* series, int32_t skip, bool maximum, bool case_sensitive);

// ---- sort (sort.cpp) -----------------------------------------------------------------------
// `sort_args` is the frame of the `sort` action (slots: 0 series, 1 /case,
// 2 /skip, 3 size, 4 /compare, 5 comparator, 6 /part, 7 length, 8 /all,
// 9 /reverse). Sorts `length` units from `position` in place, stably. An error
// raised while comparing leaves the series as it was.
void sort_series(Value* sort_args, const Value* series, uint32_t position, uint32_t length);

// The answer of a comparison action (equal? ... lesser-or-equal?, minimum,
// maximum) from an ordering result c of a against b.
Value* comparison_answer(int c, int action, Value* a, Value* b);
