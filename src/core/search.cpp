// The block, substring and wildcard searches that find, select and the set
// engine use (declared in compare.h, beside the value order they rest on).
// Nothing here allocates or runs script code.
#include "core/compare.h"
#include "core/error.h"
#include "core/eval.h"
#include "core/hash.h"
#include "core/number.h"
#include "core/symbols.h"
#include "arg_slots.h"

#include <cstring>
#include <vector>

namespace {

bool types_alike(uint8_t a, uint8_t b) { return a == b || (is_number_type(a) && is_number_type(b)); }

uint32_t clipped_index(const Value* v) {
    uint32_t t = val_tail(v);
    return val_index(v) < t ? val_index(v) : t;
}

}  // namespace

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

uint32_t find_wildcard_text(const Value* frame, uint32_t length, const uint8_t* pattern,
                            uint32_t* pattern_length, bool case_sensitive, bool backward, uint32_t skip) {
    const Value* series = frame;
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
    if (refinement_given(frame + find_args::with) && is_string_type(val_type(frame + find_args::wild))) {
        const Value* wild = frame + find_args::wild;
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

