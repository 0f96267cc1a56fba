// Value order, the block, substring and wildcard searches, the smallest and
// largest search, and the stable sort engine (see compare.h).
// The searches never allocate and never run script code. The sort may call a
// script comparator: every record is then read through the series' current
// header, and a series cut short under the sort raises instead of being read.
#include "core/compare.h"
#include "core/error.h"
#include "core/eval.h"
#include "core/hash.h"
#include "core/number.h"
#include "core/symbols.h"

#include <cstring>
#include <vector>

namespace {

template <class T>
int order_of(T a, T b) { return a < b ? -1 : (a > b ? 1 : 0); }

int compare_doubles(double a, double b) {
    if (decimal_nearly_equal(a, b)) return 0;
    return a >= b ? 1 : -1;
}

double number_as_double(const Value* v) {
    return val_type(v) == T_INTEGER ? (double)val_int(v) : val_decimal(v);
}

bool types_alike(uint8_t a, uint8_t b) { return a == b || (is_number_type(a) && is_number_type(b)); }

// The cell at a block value's index, or its END cell when the index lies past the tail.
const Value* block_cells_at(const Value* block) {
    Series* s = val_series(block);
    uint32_t i = val_index(block);
    return ser_cell(s, i < s->tail ? i : s->tail);
}

uint32_t clipped_index(const Value* v) {
    uint32_t t = val_tail(v);
    return val_index(v) < t ? val_index(v) : t;
}

bool refinement_given(const Value* slot) {
    return !is_none(slot) && !(val_type(slot) == T_LOGIC && !val_logic(slot)) && !is_end(slot) && !is_unset(slot);
}

}  // namespace

uint32_t get_series_length(const Value* series) { return val_length(series); }

uint32_t count_function_args(const Value* func) {
    Frame* f = frm(val_func_frame(func));
    uint32_t n = frame_length(f);
    const Value* keys = ser_cells(frame_words(f));
    uint32_t i = 0;
    while (i < n && val_type(keys + i) != T_REFINEMENT) ++i;
    return i;
}

bool check_alignment() {
    return sizeof(Value) == 16 && sizeof(Series) == 16 && sizeof(Frame) == 16 && alignof(Value) <= 8;
}

// ---- value order ------------------------------------------------------------------------

int compare_values(const Value* a, const Value* b, bool case_sensitive) {
    uint8_t ta = val_type(a), tb = val_type(b);
    if (ta != tb) {
        if (is_number_type(ta) && is_number_type(tb)) return compare_doubles(number_as_double(a), number_as_double(b));
        return (int)ta - (int)tb;
    }
    switch (ta) {
    case T_DATATYPE: return (int)val_datatype(a) - (int)val_datatype(b);
    case T_LOGIC: return (int)val_logic(a) - (int)val_logic(b);
    case T_INTEGER: return order_of(val_int(a), val_int(b));
    case T_CHAR: {
        uint32_t x = val_char(a), y = val_char(b);
        if (case_sensitive) return (int)x - (int)y;
        if (x < 256) x = fold_byte((uint8_t)x);
        if (y < 256) y = fold_byte((uint8_t)y);
        return order_of(x, y);
    }
    case T_DECIMAL: case T_MONEY: return compare_doubles(val_decimal(a), val_decimal(b));
    // The built-in function itself, so two cells of one native are equal.
    case T_NATIVE: return order_of(val_native_index(a), val_native_index(b));
    case T_ACTION: case T_OP: return order_of(val_action_num(a), val_action_num(b));
    case T_FUNCTION: case T_ROUTINE: return order_of(val_func_body(a), val_func_body(b));
    case T_OBJECT: case T_PORT: return order_of(val_object_frame(a), val_object_frame(b));
    case T_SYMBOL: case T_WORD: case T_SET_WORD: case T_GET_WORD: case T_LIT_WORD: case T_REFINEMENT:
        return compare_words(a, b, case_sensitive);
    case T_TIME: return compare_times(a, b);
    case T_DATE: return compare_dates(a, b);
    case T_PAIR: return compare_pairs(a, b);
    case T_TUPLE: return compare_tuples(a, b);
    case T_EVENT: return compare_events(a, b);
    case T_BITSET: return compare_strings(a, b, true);
    case T_STRING: case T_ISSUE: case T_FILE: case T_EMAIL: case T_URL: case T_TAG:
        return compare_strings(a, b, case_sensitive);
    case T_BINARY: return compare_binaries(a, b, false);
    case T_IMAGE: return compare_binaries(a, b, true);
    case T_BLOCK: case T_PAREN: case T_PATH: case T_SET_PATH: case T_LIT_PATH: case T_HASH:
        return compare_blocks(a, b, case_sensitive);
    case T_LIST: return compare_lists(a, b, case_sensitive);
    default: return 0;  // none!, unset!, error!, struct!, library!...: all values of the type are equal
    }
}

int compare_strings(const Value* a, const Value* b, bool case_sensitive) {
    uint32_t la = val_length(a), lb = val_length(b);
    uint32_t n = la < lb ? la : lb;
    const uint8_t* pa = n ? val_bytes_at(a) : nullptr;
    const uint8_t* pb = n ? val_bytes_at(b) : nullptr;
    for (uint32_t i = 0; i < n; ++i) {
        if (pa[i] == pb[i]) continue;
        if (case_sensitive) return (int)pa[i] - (int)pb[i];
        int d = (int)fold_byte(pa[i]) - (int)fold_byte(pb[i]);
        if (d) return d;
    }
    return order_of(la, lb);
}

int compare_binaries(const Value* a, const Value* b, bool image) {
    uint32_t la = val_length(a), lb = val_length(b);
    uint32_t n = la < lb ? la : lb;
    if (n) {
        uint32_t unit = image ? 4 : 1;
        const uint8_t* pa = ser_data(val_series(a)) + (size_t)val_index(a) * unit;
        const uint8_t* pb = ser_data(val_series(b)) + (size_t)val_index(b) * unit;
        int c = std::memcmp(pa, pb, (size_t)n * unit);
        if (c) return c;
    }
    return order_of(la, lb);
}

int compare_blocks(const Value* a, const Value* b, bool case_sensitive) {
    if (val_series_handle(a) == val_series_handle(b) && val_index(a) == val_index(b)) return 0;
    check_stack_depth();  // blocks that hold each other would recurse without end
    const Value* pa = block_cells_at(a);
    const Value* pb = block_cells_at(b);
    for (; !is_end(pa) && types_alike(val_type(pa), val_type(pb)); ++pa, ++pb) {
        int c = compare_values(pa, pb, case_sensitive);
        if (c) return c;
    }
    return (int)val_type(pa) - (int)val_type(pb);
}

// ---- the orders of other datatypes (their handlers define the real ones) -------------------

__attribute__((weak)) int compare_words(const Value* a, const Value* b, bool case_sensitive) {
    uint32_t sa = val_word_sym(a), sb = val_word_sym(b);
    if (case_sensitive) {
        const char* x = symbol_text(sa);
        const char* y = symbol_text(sb);
        uint32_t la = symbol_length(sa), lb = symbol_length(sb);
        for (uint32_t i = 0; i < la && i < lb; ++i)
            if (x[i] != y[i]) return (int)(signed char)x[i] - (int)(signed char)y[i];
        return order_of(la, lb);
    }
    if (symbol_canon(sa) == symbol_canon(sb)) return 0;
    return compare_nocase(symbol_text(sa), symbol_text(sb));
}

__attribute__((weak)) int compare_times(const Value* a, const Value* b) {
    if ((uint32_t)val_time_secs(a) == DATE_NO_TIME || (uint32_t)val_time_secs(b) == DATE_NO_TIME) return 0;
    int c = order_of(val_time_secs(a), val_time_secs(b));
    return c ? c : order_of(val_time_nanos(a), val_time_nanos(b));
}

namespace {
int64_t days_from_civil(int64_t y, uint32_t m, uint32_t d) {
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe;
}
}  // namespace

__attribute__((weak)) int compare_dates(const Value* a, const Value* b) {
    // Both sides as a UTC day and, when both have one, a UTC second of that day.
    struct Utc { int64_t day; int64_t secs; bool timed; };
    auto utc = [](const Value* v) {
        uint32_t p = val_date_packed(v);
        Utc u{days_from_civil(date_year(p), date_month(p), date_day(p)), 0, val_date_secs(v) != DATE_NO_TIME};
        if (u.timed) {
            int64_t s = (int64_t)val_date_secs(v) - (int64_t)date_zone(p) * 1800;
            int64_t shift = s >= 0 ? s / 86400 : -((-s + 86399) / 86400);
            u.day += shift;
            u.secs = s - shift * 86400;
        }
        return u;
    };
    Utc x = utc(a), y = utc(b);
    if (x.day != y.day) return order_of(x.day, y.day);
    if (!x.timed || !y.timed) return 0;
    int c = order_of(x.secs, y.secs);
    return c ? c : order_of(val_date_nanos(a), val_date_nanos(b));
}

__attribute__((weak)) int compare_pairs(const Value* a, const Value* b) {
    int c = order_of(val_pair_y(a), val_pair_y(b));
    return c ? c : order_of(val_pair_x(a), val_pair_x(b));
}

__attribute__((weak)) int compare_tuples(const Value* a, const Value* b) {
    int la = val_tuple_len(a), lb = val_tuple_len(b);
    int n = la > lb ? la : lb;
    for (int i = 0; i < n; ++i) {
        int x = i < la ? val_tuple(a)[i] : 0;
        int y = i < lb ? val_tuple(b)[i] : 0;
        if (x != y) return x - y;
    }
    return 0;
}

__attribute__((weak)) int compare_events(const Value* a, const Value* b) {
    // The event bytes of word 1 read as one number, then the offset word, then the time word.
    Value x = *a, y = *b;
    for (int word = 0; word < 3; ++word) {
        uint32_t p, q;
        std::memcpy(&p, event_bytes(&x) + 4 * word, 4);
        std::memcpy(&q, event_bytes(&y) + 4 * word, 4);
        if (p != q) return order_of(p, q);
    }
    return 0;
}

// ---- block search ----------------------------------------------------------------------------

namespace {

// A datatype! target fits a datatype! naming the same type and any value of its type or range.
bool datatype_fits(const Value* target, const Value* cell) {
    uint8_t t = val_type(cell);
    if (t == T_DATATYPE && val_datatype(cell) == val_datatype(target)) return true;
    return type_matches(t, target);
}

bool first_target_fits(const Value* target, const Value* cell) {
    if (val_type(target) == T_DATATYPE) return datatype_fits(target, cell);
    return val_type(target) == val_type(cell);
}

bool target_matches(const Value* target, const Value* cell, bool case_sensitive) {
    if (val_type(target) == T_DATATYPE) return datatype_fits(target, cell);
    if (!types_alike(val_type(target), val_type(cell))) return false;
    return compare_values(cell, target, case_sensitive) == 0;
}

}  // namespace

Value* find_equal_cell(Series* block, uint32_t start, const Value* v) {
    for (uint32_t i = start; i < block->tail; ++i)
        if (compare_values(ser_cell(block, i), v, false) == 0) return ser_cell(block, i);
    return nullptr;
}

// Tries the candidate positions start, start + skip ... up to last (or the
// same grid from its far end when backward); the first that matches, else none.
template <typename Match>
static uint32_t scan_candidates(uint64_t start, uint64_t last, uint32_t skip, bool backward, uint32_t none,
                                Match matches_at) {
    if (!backward) {
        for (uint64_t c = start; c <= last; c += skip)
            if (matches_at(c)) return (uint32_t)c;
    } else {
        for (uint64_t c = start + (last - start) / skip * skip;; c -= skip) {
            if (matches_at(c)) return (uint32_t)c;
            if (c < start + skip) break;
        }
    }
    return none;
}

uint32_t find_in_block(const Value* block, uint32_t start, uint32_t length, const Value* targets,
                       uint32_t count, bool case_sensitive, bool backward, uint32_t skip) {
    Series* s = val_series(block);
    uint32_t none = start + length;
    uint64_t end = (uint64_t)start + length;
    if (end > s->tail) end = s->tail;
    if (skip < 1) skip = 1;
    if (start > end || count > end - start) return none;
    uint64_t last = end - count;  // the last candidate where the sequence still fits
    auto matches_at = [&](uint64_t c) {
        const Value* cell = ser_cell(s, (uint32_t)c);
        if (!first_target_fits(targets, cell)) return false;
        for (uint32_t k = 0; k < count; ++k)
            if (!target_matches(targets + k, cell + k, case_sensitive)) return false;
        return true;
    };
    return scan_candidates(start, last, skip, backward, none, matches_at);
}

// ---- substring search --------------------------------------------------------------------------

uint32_t find_substring(const Value* string, uint32_t length, const uint8_t* text, uint32_t n,
                        bool case_sensitive, bool backward, uint32_t skip) {
    Series* s = val_series(string);
    uint32_t start = clipped_index(string);
    uint32_t none = start + length;
    uint64_t end = (uint64_t)start + length;
    if (end > s->tail) end = s->tail;
    if (skip < 1) skip = 1;
    if (n == 0 || n > end - start) return none;
    const uint8_t* data = ser_bytes(s);
    uint8_t first = fold_byte(text[0]);
    auto matches_at = [&](uint64_t c) {
        if (fold_byte(data[c]) != first) return false;
        if (case_sensitive) return std::memcmp(data + c, text, n) == 0;
        for (uint32_t i = 1; i < n; ++i)
            if (fold_byte(data[c + i]) != fold_byte(text[i])) return false;
        return true;
    };
    uint64_t last = end - n;
    return scan_candidates(start, last, skip, backward, none, matches_at);
}

// ---- wildcard search ----------------------------------------------------------------------------

namespace {

struct WildcardSearch {
    const uint8_t* text;       // the series' bytes
    uint32_t range_end;
    const uint8_t* pattern;
    uint32_t pattern_length;
    int one;                   // the any-one-character wildcard, -1 for none
    int run;                   // the any-run wildcard, -1 for none
    bool case_sensitive;
    // The tail matcher's pattern (after a run wildcard) and what it learnt: for
    // each prefix length, every anchor below failed_below[] failed (stamped by
    // the search generation, so nothing needs clearing between candidates).
    const uint8_t* tail;
    uint32_t window_start;
    uint32_t generation;
    std::vector<uint32_t> failed_below;
    std::vector<uint32_t> stamp;

    bool fits(uint8_t p, uint8_t t) const {
        if (p == one) return true;
        return case_sensitive ? p == t : fold_byte(p) == fold_byte(t);
    }
};

// Matches tail[0, n) so that it ends in [window_start, window_end), the
// rightmost place first; a run wildcard inside takes the longest run that
// still lets the rest match. *end is where the match ends.
bool match_wildcard_tail(WildcardSearch& w, uint32_t n, uint32_t window_end, uint32_t* end) {
    check_stack_depth();  // one level per run wildcard of the pattern
    bool to_window_end = false;
    while (n > 0 && w.tail[n - 1] == w.run) { --n; to_window_end = true; }
    if (n == 0) { *end = window_end; return true; }
    uint32_t floor = w.window_start;
    if (w.stamp[n] == w.generation) {
        if (window_end <= w.failed_below[n]) return false;
        floor = w.failed_below[n];
    }
    bool found = false;
    for (uint32_t t = window_end; t-- > floor && !found;) {
        if (!w.fits(w.tail[n - 1], w.text[t])) continue;
        int64_t p = (int64_t)n - 2, x = (int64_t)t - 1;
        for (;;) {
            if (p < 0) { found = true; *end = to_window_end ? window_end : t + 1; break; }
            uint8_t pc = w.tail[p];
            uint32_t inner_end;
            if (pc == w.run && match_wildcard_tail(w, (uint32_t)p, (uint32_t)(x + 1), &inner_end)) {
                found = true;
                *end = to_window_end ? window_end : t + 1;
                break;
            }
            // When the text runs out, every anchor further left runs out sooner.
            if (x < (int64_t)w.window_start) { t = floor; break; }
            if (!w.fits(pc, w.text[x])) break;  // (a failed run wildcard compares as itself)
            --p;
            --x;
        }
    }
    if (!found) {
        w.stamp[n] = w.generation;
        w.failed_below[n] = window_end;
    }
    return found;
}

enum class Outcome { Match, NoMatch, GiveUp };

Outcome match_wildcard_at(WildcardSearch& w, uint32_t candidate, uint32_t* end) {
    uint32_t t = candidate;
    for (uint32_t p = 0;; ++p, ++t) {
        if (p == w.pattern_length) { *end = t; return Outcome::Match; }
        uint8_t pc = w.pattern[p];
        if (pc == w.run) {
            w.tail = w.pattern + p + 1;
            w.window_start = t;
            w.generation++;
            return match_wildcard_tail(w, w.pattern_length - p - 1, w.range_end, end) ? Outcome::Match
                                                                                      : Outcome::GiveUp;
        }
        // Text used up with a pattern character left that is not a run wildcard.
        if (t == w.range_end) return Outcome::NoMatch;
        if (!w.fits(pc, w.text[t])) return Outcome::NoMatch;
    }
}

}  // namespace

uint32_t find_wildcard_text(const Value* find_args, uint32_t length, const uint8_t* pattern,
                            uint32_t* pattern_length, bool case_sensitive, bool backward, uint32_t skip) {
    const Value* series = find_args;
    Series* s = val_series(series);
    uint32_t start = clipped_index(series);
    uint32_t none = start + length;
    uint64_t end = (uint64_t)start + length;
    if (end > s->tail) end = s->tail;
    if (skip < 1) skip = 1;

    WildcardSearch w;
    w.text = ser_bytes(s);
    w.range_end = (uint32_t)end;
    w.pattern = pattern;
    w.pattern_length = *pattern_length;
    w.one = '?';
    w.run = '*';
    if (refinement_given(find_args + 7) && is_string_type(val_type(find_args + 8))) {
        const Value* wild = find_args + 8;
        uint32_t n = val_length(wild);
        const uint8_t* b = val_bytes_at(wild);
        w.one = n > 0 ? b[0] : -1;
        w.run = n > 1 ? b[1] : -1;
    }
    w.case_sensitive = case_sensitive;
    w.tail = nullptr;
    w.window_start = 0;
    w.generation = 0;
    w.failed_below.assign((size_t)w.pattern_length + 1, 0);
    w.stamp.assign((size_t)w.pattern_length + 1, 0);

    uint32_t match_end = 0;
    if (!backward) {
        // Forward, a failed tail match fails for every later candidate too.
        for (uint64_t c = start; c < end; c += skip) {
            Outcome o = match_wildcard_at(w, (uint32_t)c, &match_end);
            if (o == Outcome::Match) { *pattern_length = match_end - (uint32_t)c; return (uint32_t)c; }
            if (o == Outcome::GiveUp) break;
        }
    } else {
        // Backward, an earlier candidate has a wider window: keep trying.
        for (uint64_t c = start + (end - start) / skip * skip;; c -= skip) {
            if (match_wildcard_at(w, (uint32_t)c, &match_end) == Outcome::Match) {
                *pattern_length = match_end - (uint32_t)c;
                return (uint32_t)c;
            }
            if (c < (uint64_t)start + skip) break;
        }
    }
    return none;
}

int match_series_name(const Series* s, uint32_t index, const char* name, uint32_t length) {
    if (index > s->tail || s->tail - index != length) return 0;
    const uint8_t* p = ser_bytes(s) + index;
    if (std::memcmp(p, name, length) == 0) return 2;
    for (uint32_t i = 0; i < length; ++i)
        if (fold_byte(p[i]) != fold_byte((uint8_t)name[i])) return 0;
    return 1;
}

// ---- smallest and largest ------------------------------------------------------------------------

Value* find_extreme_position(const Value* series, int32_t skip, bool maximum, bool case_sensitive) {
    uint32_t step = skip < 1 ? 1 : (uint32_t)skip;
    uint8_t type = val_type(series);
    if (type == T_BITSET || type == T_IMAGE) raise_error_1(ERR_INVALID_ARG, series);
    auto better = [&](int c) { return maximum ? c > 0 : c < 0; };
    uint32_t best;
    if (type == T_LIST) {
        uint32_t e = val_index(series);
        if (e == 0) return NONE_VALUE;
        const ListNode* nodes = list_nodes(series);
        if (nodes[e].prev == LIST_FREE) raise_error_0(ERR_PAST_END);
        best = e;
        for (;;) {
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

// ---- sort ---------------------------------------------------------------------------------------

namespace {

enum class SortKind { Records, Elements, Spec, Function };

struct SortContext {
    Value series;               // read through its header every time: a comparator may change it
    uint32_t position;
    uint32_t length;            // units sorted
    uint32_t width;             // bytes per unit
    uint32_t size;              // units per record
    uint32_t offset;            // field offset inside a record (or an element block)
    bool reverse, case_sensitive, all, skip, string;
    SortKind kind;
    Value function;
    Value compare_spec;
    Series* record_a;
    Series* record_b;
};

uint8_t* record_address(const SortContext& c, uint32_t record) {
    Series* s = val_series(&c.series);
    return ser_data(s) + (size_t)c.width * (c.position + (size_t)c.size * record);
}

// Bytes at the field offset (to the end of the record with `all`), -1, 0 or 1.
int sort_compare_bytes(const SortContext& c, uint32_t a, uint32_t b, uint32_t offset, bool all, bool cs) {
    const uint8_t* pa = record_address(c, a);
    const uint8_t* pb = record_address(c, b);
    uint32_t last = all ? c.size : offset + 1;
    for (uint32_t o = offset; o < last; ++o) {
        uint8_t x = cs ? pa[o] : fold_byte(pa[o]);
        uint8_t y = cs ? pb[o] : fold_byte(pb[o]);
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

int sort_compare_cells(const SortContext& c, uint32_t a, uint32_t b, uint32_t offset, bool all, bool cs) {
    const Value* pa = reinterpret_cast<const Value*>(record_address(c, a));
    const Value* pb = reinterpret_cast<const Value*>(record_address(c, b));
    uint32_t last = all ? c.size : offset + 1;
    for (uint32_t o = offset; o < last; ++o) {
        int r = compare_values(pa + o, pb + o, cs);
        if (r) return r;
    }
    return 0;
}

// The units are blocks: their values from the offset; the shorter one first.
int sort_compare_elements(const SortContext& c, uint32_t a, uint32_t b, uint32_t offset, bool all, bool cs) {
    const Value* ea = reinterpret_cast<const Value*>(record_address(c, a));
    const Value* eb = reinterpret_cast<const Value*>(record_address(c, b));
    uint32_t la = val_length(ea), lb = val_length(eb);
    const Value* va = block_cells_at(ea);
    const Value* vb = block_cells_at(eb);
    for (uint32_t o = offset;; ++o) {
        bool a_out = o >= la, b_out = o >= lb;
        if (a_out || b_out) return a_out == b_out ? 0 : (a_out ? -1 : 1);
        int r = compare_values(va + o, vb + o, cs);
        if (r || !all) return r;
    }
}

int compare_field(const SortContext& c, uint32_t a, uint32_t b, uint32_t offset, bool all, bool cs) {
    if (!c.skip && c.kind != SortKind::Records) return sort_compare_elements(c, a, b, offset, all, cs);
    return c.string ? sort_compare_bytes(c, a, b, offset, all, cs) : sort_compare_cells(c, a, b, offset, all, cs);
}

// Both element blocks end at or before the offset: no later field can differ.
bool elements_exhausted(const SortContext& c, uint32_t a, uint32_t b, uint32_t offset) {
    const Value* ea = reinterpret_cast<const Value*>(record_address(c, a));
    const Value* eb = reinterpret_cast<const Value*>(record_address(c, b));
    return val_length(ea) <= offset && val_length(eb) <= offset;
}

uint32_t spec_word(const char* text) { return symbol_canon(intern_word(text)); }

// The compare spec: field numbers, `to` ranges and `all`, under the flags
// that `reverse`/`forward` and `case`/`no-case` set for the items after them.
int sort_compare_by_spec(const SortContext& c, uint32_t a, uint32_t b) {
    static const uint32_t w_reverse = spec_word("reverse"), w_forward = spec_word("forward"),
                          w_case = spec_word("case"), w_no_case = spec_word("no-case"), w_to = spec_word("to"),
                          w_all = spec_word("all");
    bool descending = false, cs = c.case_sensitive, range = false;
    uint64_t next_field = 1;  // the field after the previous item's last
    for (const Value* item = val_block_head(&c.compare_spec); !is_end(item); ++item) {
        uint64_t from, to;
        bool all = false;
        if (val_type(item) == T_INTEGER) {
            if (val_int(item) <= 0) raise_error_1(ERR_INVALID_ARG, item);
            to = (uint64_t)val_int(item);
            from = range ? next_field : to;
            range = false;
        } else if (is_any_word_type(val_type(item))) {
            uint32_t w = val_word_canon(item);
            if (w == w_reverse) descending = true;
            else if (w == w_forward) descending = false;
            else if (w == w_case) cs = true;
            else if (w == w_no_case) cs = false;
            else if (w == w_to) range = true;
            else if (w != w_all) raise_error_1(ERR_INVALID_ARG, item);
            if (w != w_all) continue;
            from = next_field;
            to = c.skip ? c.size : from;
            all = true;
        } else {
            raise_error_1(ERR_INVALID_ARG, item);
        }
        bool negate = descending != c.reverse;
        if (all) {
            if (!(c.skip && from > c.size)) {
                int r = compare_field(c, a, b, (uint32_t)(from - 1), true, cs);
                if (r) return negate ? -r : r;
            }
            next_field = UINT32_MAX;
            continue;
        }
        for (uint64_t f = from; f <= to; ++f) {
            if (c.skip ? f > c.size : elements_exhausted(c, a, b, (uint32_t)(f - 1))) break;
            int r = compare_field(c, a, b, (uint32_t)(f - 1), false, cs);
            if (r) return negate ? -r : r;
        }
        next_field = to + 1;
    }
    return 0;
}

void fill_record_block(const SortContext& c, Series* block, uint32_t record) {
    if (ser_capacity(block) < c.size + 1) {  // defensive: a comparator cannot shrink an allocation
        block->tail = 0;
        extend_series_capacity(block, c.size + 1);
    }
    const uint8_t* p = record_address(c, record);
    for (uint32_t i = 0; i < c.size; ++i) {
        Value* cell = ser_cell(block, i);
        if (c.string) set_char(cell, p[i]);
        else *cell = reinterpret_cast<const Value*>(p)[i];
    }
    block->tail = c.size;
    set_end(ser_tail_cell(block));
}

void load_first_unit(const SortContext& c, uint32_t record, Value* out) {
    const uint8_t* p = record_address(c, record);
    if (c.string) set_char(out, p[0]);
    else *out = *reinterpret_cast<const Value*>(p);
}

int sort_call_function(SortContext& c, uint32_t a, uint32_t b) {
    GcProtectScope scope;
    Value va, vb;
    if (c.all) {
        fill_record_block(c, c.record_a, a);
        fill_record_block(c, c.record_b, b);
        set_series_value(&va, T_BLOCK, c.record_a, 0);
        set_series_value(&vb, T_BLOCK, c.record_b, 0);
    } else {
        load_first_unit(c, a, &va);
        load_first_unit(c, b, &vb);
    }
    push_gc_protect(&va);
    push_gc_protect(&vb);
    Value result = *call_function_args(&c.function, 2, &va, &vb);
    // A comparator that cut the series short would leave records to read past its tail.
    if (val_series(&c.series)->tail < (uint64_t)c.position + c.length) raise_error_0(ERR_PAST_END);
    if (val_type(&result) == T_LOGIC) return val_logic(&result) ? -1 : 1;
    if (val_type(&result) == T_INTEGER) return val_int(&result) < 0 ? -1 : (val_int(&result) > 0 ? 1 : 0);
    raise_error_1(ERR_INVALID_ARG, &result);
}

int compare_sort_records(SortContext& c, uint32_t a, uint32_t b) {
    poll_interrupt_in_native();
    int r;
    switch (c.kind) {
    case SortKind::Spec: r = sort_compare_by_spec(c, a, b); break;
    case SortKind::Function: r = sort_call_function(c, a, b); break;
    default: r = compare_field(c, a, b, c.offset, c.all, c.case_sensitive); break;
    }
    if (c.kind != SortKind::Spec && c.reverse) r = -r;
    if (r) return r;
    return a < b ? -1 : (a > b ? 1 : 0);  // ties keep the order before sorting
}

// 1-based heap arithmetic over the record numbers in `heap`.
void sift_down(SortContext& c, uint32_t* heap, uint64_t i, uint64_t n) {
    for (;;) {
        uint64_t child = 2 * i;
        if (child > n) return;
        if (child < n && compare_sort_records(c, heap[child - 1], heap[child]) < 0) ++child;
        if (compare_sort_records(c, heap[i - 1], heap[child - 1]) >= 0) return;
        std::swap(heap[i - 1], heap[child - 1]);
        i = child;
    }
}

void heap_sort_index(SortContext& c, uint32_t* heap, uint32_t n) {
    for (uint64_t i = n / 2; i >= 1; --i) sift_down(c, heap, i, n);
    for (uint64_t last = n; last > 1; --last) {
        std::swap(heap[0], heap[last - 1]);
        sift_down(c, heap, 1, last - 1);
    }
}

void swap_bytes(uint8_t* a, uint8_t* b, size_t n) {
    uint8_t buffer[256];
    while (n) {
        size_t k = n < sizeof buffer ? n : sizeof buffer;
        std::memcpy(buffer, a, k);
        std::memcpy(a, b, k);
        std::memcpy(b, buffer, k);
        a += k;
        b += k;
        n -= k;
    }
}

// Every element in the sorted range must be a block! (for the element and spec comparators).
void check_element_blocks(const SortContext& c, const Value* comparator, bool check_offset) {
    if (c.string) raise_error_1(ERR_INVALID_ARG, comparator);
    const Value* cells = reinterpret_cast<const Value*>(record_address(c, 0));
    for (uint32_t i = 0; i < c.length; ++i) {
        if (val_type(cells + i) != T_BLOCK) raise_error_1(ERR_INVALID_ARG, cells + i);
        if (check_offset && val_length(cells + i) <= c.offset) raise_error_0(ERR_PAST_END);
    }
}

}  // namespace

void sort_series(Value* args, const Value* series, uint32_t position, uint32_t length) {
    SortContext c{};
    c.series = *series;
    c.position = position;
    c.length = length;
    c.string = is_string_type(val_type(series));
    c.width = c.string ? 1 : 16;
    c.case_sensitive = refinement_given(args + 1);
    c.skip = refinement_given(args + 2);
    bool compare = refinement_given(args + 4);
    c.all = refinement_given(args + 8);
    c.reverse = refinement_given(args + 9);
    c.size = 1;
    if (c.skip) {
        const Value* size = args + 3;
        if (val_type(size) != T_INTEGER || val_int(size) < 1 || length % (uint32_t)val_int(size) != 0)
            raise_error_1(ERR_INVALID_ARG, size);
        c.size = (uint32_t)val_int(size);
    }
    uint32_t records = length / c.size;
    c.kind = SortKind::Records;
    c.offset = 0;

    const Value* comparator = args + 5;
    if (!compare) {
        if (!c.skip) c.all = false;
    } else if (val_type(comparator) == T_FUNCTION) {
        if (count_function_args(comparator) != 2) raise_error_1(ERR_INVALID_ARG, comparator);
        if (!c.skip) c.all = false;
        c.kind = SortKind::Function;
        c.function = *comparator;
    } else if (val_type(comparator) == T_INTEGER) {
        if (val_int(comparator) < 1) raise_error_1(ERR_INVALID_ARG, comparator);
        c.offset = (uint32_t)val_int(comparator) - 1;
        if (c.skip) {
            if (c.offset >= c.size) raise_error_1(ERR_INVALID_ARG, comparator);
        } else {
            c.kind = SortKind::Elements;
            check_element_blocks(c, comparator, true);
        }
    } else if (val_type(comparator) == T_BLOCK) {
        c.kind = SortKind::Spec;
        c.compare_spec = *comparator;
        c.all = false;
        if (c.skip) {
            for (const Value* item = val_block_head(comparator); !is_end(item); ++item)
                if (val_type(item) == T_INTEGER && val_int(item) > 0 && (uint32_t)val_int(item) > c.size)
                    raise_error_0(ERR_PAST_END);
        } else {
            check_element_blocks(c, comparator, false);
        }
    } else {
        raise_error_1(ERR_INVALID_ARG, comparator);
    }

    GcProtectScope scope;
    // The order (record numbers by sorted place) and, after it, each record's destination.
    Series* index = make_series((uint64_t)records * 2, 4, false);
    protect_series(index);
    if (c.kind == SortKind::Function && c.all) {
        c.record_a = make_block(nullptr, c.size);
        protect_series(c.record_a);
        c.record_b = make_block(nullptr, c.size);
        protect_series(c.record_b);
    }
    uint32_t* heap = reinterpret_cast<uint32_t*>(ser_data(index));
    for (uint32_t i = 0; i < records; ++i) heap[i] = i;
    heap_sort_index(c, heap, records);

    // From here on nothing calls out: the records are permuted by swaps
    // that follow the cycles of the permutation.
    uint32_t* destination = heap + records;
    for (uint32_t i = 0; i < records; ++i) destination[heap[i]] = i;
    size_t record_bytes = (size_t)c.width * c.size;
    for (uint32_t i = 0; i < records; ++i) {
        while (destination[i] != i) {
            uint32_t j = destination[i];
            swap_bytes(record_address(c, i), record_address(c, j), record_bytes);
            std::swap(destination[i], destination[j]);
        }
    }
}

Value* comparison_answer(int c, int action, Value* a, Value* b) {
    switch (action) {
    case A_EQUALQ: case A_STRICT_EQUALQ: return logic_value(c == 0);
    case A_NOT_EQUALQ: case A_STRICT_NOT_EQUALQ: return logic_value(c != 0);
    case A_GREATERQ: return logic_value(c > 0);
    case A_LESSERQ: return logic_value(c < 0);
    case A_GREATER_OR_EQUALQ: return logic_value(c >= 0);
    case A_LESSER_OR_EQUALQ: return logic_value(c <= 0);
    case A_MINIMUM: return c > 0 ? b : a;
    default: return c >= 0 ? a : b;  // maximum
    }
}
