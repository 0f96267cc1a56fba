// The list! datatype: a block of value cells whose order is a doubly linked
// chain of entries (layout in hash.h), so inserting and removing in the middle
// touch links and never move a value. Removed entries go on a free chain that
// insertions use before the value block grows. A list value whose current
// entry was removed raises past-end on nearly every use.
// Invariant: the link series holds one node per value cell, plus two.
#include "core/hash.h"
#include "core/compare.h"
#include "core/error.h"
#include "core/eval.h"
#include "core/find.h"
#include "core/natives.h"
#include "core/random.h"
#include "core/mold_internal.h"
#include "core/value_hash.h"

#include <cmath>
#include <vector>


namespace {

Series* link_series(const Value* list) { return ser(val_series_aux(list)); }
uint32_t first_entry(const Value* list) { return list_nodes(list)[0].next; }
uint32_t last_entry(const Value* list) { return list_nodes(list)[0].prev; }
uint32_t next_entry(const Value* list, uint32_t e) { return list_nodes(list)[e].next; }
// Before the tail (0) comes the last entry; before the first, 0.
uint32_t previous_entry(const Value* list, uint32_t e) { return e ? list_nodes(list)[e].prev : last_entry(list); }

bool is_live_entry(const Value* list, uint32_t e) {
    if (!val_series_aux(list)) return false;
    return e >= 2 && e < link_series(list)->tail && list_nodes(list)[e].prev != LIST_FREE;
}

// The current entry must be the tail or a live entry.
void check_current(const Value* list) {
    uint32_t e = val_index(list);
    if (e != 0 && !is_live_entry(list, e)) raise_error_0(ERR_PAST_END);
}

// Up to k links forward from e, stopping at the tail; *steps gets how many were taken.
uint32_t walk_forward(const Value* list, uint32_t e, uint64_t k, uint64_t* steps = nullptr) {
    uint64_t n = 0;
    for (; e && n < k; ++n) e = next_entry(list, e);
    if (steps) *steps = n;
    return e;
}

uint32_t count_from(const Value* list, uint32_t e) {
    uint32_t n = 0;
    for (; e; e = next_entry(list, e)) ++n;
    return n;
}

// A /dup count: integer!, or decimal! truncated toward zero; negative counts as 0.
uint64_t repeat_count(const Value* v) {
    int64_t n;
    if (val_type(v) == T_INTEGER) n = val_int(v);
    else if (val_type(v) == T_DECIMAL) n = truncate_to_int64(val_decimal(v));
    else raise_error_1(ERR_INVALID_ARG, v);
    if (n < 0) return 0;
    return n > 0xFFFFFFFF ? 0xFFFFFFFF : (uint64_t)n;  // more cannot fit anyway
}

// The entry an index names from e: n > 0 the entry n - 1 links after, n < 0
// the entry -n links before, 0 e itself. 0 when the walk leaves the list.
uint32_t indexed_entry(const Value* list, uint32_t e, int64_t n) {
    if (n > 0) return walk_forward(list, e, (uint64_t)(n - 1));
    for (int64_t k = 0; k < -n && (k == 0 || e); ++k) e = previous_entry(list, e);
    return e;
}

// Links entry x in before `before` (0: at the end).
void link_before(Value* list, uint32_t x, uint32_t before) {
    ListNode* nodes = list_nodes(list);
    uint32_t p = before ? nodes[before].prev : nodes[0].prev;
    nodes[x] = {before, p};
    if (p) nodes[p].next = x;
    else nodes[0].next = x;
    if (before) nodes[before].prev = x;
    else nodes[0].prev = x;
}

// Unlinks the entries from `from` up to (not including) `to` and puts them,
// as one run, on the front of the free chain; `clear_cells` unsets their values.
void unlink_list_range(Value* list, uint32_t from, uint32_t to, bool clear_cells) {
    if (from == to || from == 0) return;
    ListNode* nodes = list_nodes(list);
    uint32_t before = nodes[from].prev;
    uint32_t run_last = to ? nodes[to].prev : nodes[0].prev;
    if (before) nodes[before].next = to;
    else nodes[0].next = to;
    if (to) nodes[to].prev = before;
    else nodes[0].prev = before;
    uint32_t count = 0;
    for (uint32_t e = from;; e = nodes[e].next) {
        nodes[e].prev = LIST_FREE;
        if (clear_cells) set_unset(list_entry_value(list, e));
        ++count;
        if (e == run_last) break;
    }
    nodes[run_last].next = nodes[1].next;
    nodes[1].next = from;
    nodes[1].prev += count;
}

// Adds k new entries (cells and nodes) at the end of both series, unlinked.
uint32_t grow_entries(Value* list, uint64_t k) {
    GcDisableScope nogc;
    Series* cells = val_series(list);
    Series* links = link_series(list);
    uint32_t old_tail = cells->tail;
    expand_series(cells, old_tail, k);
    for (uint32_t i = old_tail; i < cells->tail; ++i) set_unset(ser_cell(cells, i));
    set_end(ser_tail_cell(cells));
    expand_series(links, links->tail, (uint64_t)cells->tail + 2 - links->tail);
    return old_tail + 2;
}

// A new block of `count` values from entry e, in list order, kept on the
// GC-protect stack until the caller's scope ends.
Series* values_block(const Value* list, uint32_t e, uint32_t count) {
    Series* out;
    {
        GcDisableScope nogc;
        out = make_block(nullptr, count);
    }
    protect_series(out);
    for (uint32_t i = 0; i < count && e; ++i, e = next_entry(list, e)) {
        *ser_cell(out, i) = *list_entry_value(list, e);
        out->tail = i + 1;
    }
    set_end(ser_tail_cell(out));
    return out;
}

// The result cell made a list of the block it holds.
Value* linked_result(Series* block) {
    set_series_value(RESULT_VALUE, T_BLOCK, block, 0);
    make_list_links(RESULT_VALUE, block->tail, true);
    return RESULT_VALUE;
}

// ---- comparison -----------------------------------------------------------------------------

Value* compare_list_values(Value* args, int action) {
    Value* a = args;
    Value* b = args + equalq_args::value2;
    if (val_type(b) != T_LIST) {
        if (action <= A_STRICT_EQUALQ) return FALSE_VALUE;
        if (action <= A_STRICT_NOT_EQUALQ) return TRUE_VALUE;
        raise_type_error(ERR_EXPECT_SET, T_LIST, val_type(b));
    }
    if (action == A_SAMEQ)
        return logic_value(val_series_handle(a) == val_series_handle(b) && val_index(a) == val_index(b));
    check_current(b);
    int c = compare_lists(a, b, action == A_STRICT_EQUALQ || action == A_STRICT_NOT_EQUALQ);
    return comparison_answer(c, action, a, b);
}

// ---- navigation and picking ------------------------------------------------------------------

Value* navigate(Value* args, int action) {
    Value* list = args;
    uint32_t e = val_index(list);
    switch (action) {
    case A_HEAD: set_val_index(list, first_entry(list)); return list;
    case A_TAIL: set_val_index(list, 0); return list;
    case A_HEADQ: return logic_value(e == first_entry(list));
    case A_TAILQ: return logic_value(e == 0);
    case A_NEXT:
        if (e) set_val_index(list, next_entry(list, e));
        return list;
    case A_BACK: {
        uint32_t p = previous_entry(list, e);
        if (p) set_val_index(list, p);
        return list;
    }
    case A_SKIP: {
        // As on other series: a logic offset true stays, false moves one on.
        int64_t n = index_argument(args + skip_args::offset);
        if (val_type(args + skip_args::offset) == T_LOGIC) n -= 1;
        if (n > 0) {
            e = walk_forward(list, e, (uint64_t)n);
        } else {
            for (int64_t k = 0; k < -n; ++k) {
                uint32_t p = previous_entry(list, e);
                if (!p) break;
                e = p;
            }
        }
        set_val_index(list, e);
        return list;
    }
    case A_AT: {
        uint32_t from = e ? e : first_entry(list);
        uint32_t t = indexed_entry(list, from, index_argument(args + at_args::index));
        set_val_index(list, t ? t : first_entry(list));
        return list;
    }
    case A_INDEXQ: {
        uint32_t before = 0;
        if (e == 0) {
            before = link_series(list)->tail - 2 - list_nodes(list)[1].prev;  // every live entry
        } else {
            for (uint32_t p = previous_entry(list, e); p; p = previous_entry(list, p)) ++before;
        }
        set_integer(INT_RESULT, (int32_t)(before + 1));
        return INT_RESULT;
    }
    default:  // length?
        set_integer(INT_RESULT, (int32_t)count_from(list, e));
        return INT_RESULT;
    }
}

Value* pick_list(Value* list, const Value* index) {
    int64_t n = index_argument(index);
    if (n == 0) return NONE_VALUE;
    uint32_t t = indexed_entry(list, val_index(list), n);
    return t ? list_entry_value(list, t) : NONE_VALUE;
}

Value* poke_list(Value* list, const Value* index, const Value* data) {
    uint32_t t = indexed_entry(list, val_index(list), index_argument(index));
    if (!t) raise_error_0(ERR_PAST_END);
    *list_entry_value(list, t) = *data;
    return list;
}

Value* ordinal(Value* list, int action) {
    uint32_t t = action == A_LAST ? last_entry(list) : val_index(list);
    if (action != A_LAST) {
        for (int k = A_FIRST; k < action && t; ++k) t = next_entry(list, t);
    }
    if (!t) raise_error_0(ERR_PAST_END);
    return list_entry_value(list, t);
}

// ---- search ----------------------------------------------------------------------------------

// Entries from e in list order, at most `limit` of them, with their values
// copied into a block so the block search can run over them.
struct ListSpan {
    Value block;
    std::vector<uint32_t> entries;
};

void collect_span(const Value* list, uint32_t e, uint32_t stop, uint64_t limit, ListSpan* span) {
    for (uint32_t t = e; t && t != stop && span->entries.size() < limit; t = next_entry(list, t))
        span->entries.push_back(t);
    Series* out;
    {
        GcDisableScope nogc;
        out = make_block(nullptr, (uint32_t)span->entries.size());
    }
    protect_series(out);
    for (uint32_t i = 0; i < span->entries.size(); ++i) *ser_cell(out, i) = *list_entry_value(list, span->entries[i]);
    out->tail = (uint32_t)span->entries.size();
    set_end(ser_tail_cell(out));
    set_series_value(&span->block, T_BLOCK, out, 0);
}

// The entry where the n target values match along the links, or 0. Forward
// from `start` over `count` entries (all to the end for -1); with `last`
// backward over that range; with `reverse` backward over the entries before
// `start`. Only every `skip`-th entry of the range counts.
uint32_t find_in_list(const Value* list, uint32_t start, int64_t count, const Value* targets, uint32_t n,
                      bool case_sensitive, bool last, bool reverse, uint32_t skip) {
    GcProtectScope scope;
    ListSpan span;
    if (reverse) {
        if (start == first_entry(list)) return 0;
        collect_span(list, first_entry(list), start, UINT64_MAX, &span);
    } else {
        collect_span(list, start, 0, count < 0 ? UINT64_MAX : (uint64_t)count, &span);
    }
    uint32_t length = (uint32_t)span.entries.size();
    uint32_t at = find_in_block(&span.block, 0, length, targets, n, case_sensitive, last || reverse, skip);
    return at < length ? span.entries[at] : 0;
}

Value* find_or_select(Value* args, int action, const Value* run, uint32_t run_length, int64_t range) {
    if (run_length == 0) return NONE_VALUE;
    Value* list = args;
    uint32_t e = val_index(list);
    bool case_sensitive = ref(args, find_args::case_);
    uint32_t skip = 1;
    Value* size = args + find_args::size;
    if (ref(args, find_args::skip) && val_type(size) == T_INTEGER && val_int(size) > 0) skip = (uint32_t)val_int(size);
    bool match = false, to_tail = false, last = false, reverse = false;
    if (action == A_FIND) {
        match = ref(args, find_args::match);
        to_tail = ref(args, find_args::tail);
        last = ref(args, find_args::last);
        reverse = ref(args, find_args::reverse);
    }
    // find/match without /tail accepts only a match at the start: try that place alone.
    if (match && !to_tail && !last && !reverse && (range < 0 || range > run_length)) range = run_length;
    uint32_t found = find_in_list(list, e, range, run, run_length, case_sensitive, last, reverse, skip);
    if (!found) return NONE_VALUE;
    uint64_t steps;
    uint32_t after = walk_forward(list, found, run_length, &steps);

    if (action == A_SELECT) {
        // As on blocks: what follows the whole matched run.
        if (steps < run_length || !after) return NONE_VALUE;
        if (skip == 1) return list_entry_value(list, after);
        uint32_t m = skip - 1;
        if (count_from(list, after) < m) return NONE_VALUE;
        GcProtectScope scope;
        return linked_result(values_block(list, after, m));
    }
    uint32_t answer = found;
    if (match) {
        if (!to_tail) {
            if (found != (reverse ? first_entry(list) : e)) return NONE_VALUE;
            answer = after;
        } else if (after != 0) {
            return NONE_VALUE;
        }
    } else if (to_tail) {
        answer = after;
    }
    set_val_index(list, answer);
    return list;
}

// ---- insert and change -----------------------------------------------------------------------

Value* insert_or_change(Value* args, int action, const Value* run, uint32_t run_length, bool list_part,
                        uint32_t part_count) {
    Value* list = args;
    uint32_t e = val_index(list);
    uint64_t repeat = ref(args, insert_args::dup) ? repeat_count(args + insert_args::count) : 1;
    uint64_t n = repeat * run_length;  // both below 2^32: no overflow in 64 bits
    uint64_t range = action == A_CHANGE ? (list_part ? part_count : count_from(list, e)) : 0;
    uint64_t reused = n < range ? n : range;
    uint64_t fresh = n - reused;
    uint32_t free_count = list_nodes(list)[1].prev;
    uint64_t grown = fresh > free_count ? fresh - free_count : 0;
    if (((uint64_t)val_tail(list) + grown + 1) * sizeof(Value) > MAX_SERIES_BYTES) raise_error_0(ERR_NO_MEMORY);

    uint32_t cursor = 0;
    auto write = [&](uint32_t entry) {
        *list_entry_value(list, entry) = run[cursor];
        if (++cursor == run_length) cursor = 0;
    };
    uint32_t at = e;  // the insertion point: new entries go before it
    for (uint64_t i = 0; i < reused; ++i, at = next_entry(list, at)) write(at);
    for (uint64_t i = 0; i < fresh - grown; ++i) {
        ListNode* nodes = list_nodes(list);
        uint32_t x = nodes[1].next;
        nodes[1].next = nodes[x].next;
        nodes[1].prev--;
        link_before(list, x, at);
        write(x);
    }
    if (grown) {
        uint32_t x = grow_entries(list, grown);
        for (uint64_t i = 0; i < grown; ++i, ++x) {
            link_before(list, x, at);
            write(x);
        }
    }
    if (action == A_CHANGE && list_part && range > reused) {
        uint32_t after = walk_forward(list, at, range - reused);
        unlink_list_range(list, at, after, true);
        at = after;
    }
    set_val_index(list, at);
    return list;
}

Value* find_or_modify_list(Value* args, int action) {
    Value* list = args;
    Value* value = args + find_args::value;
    Value* range = args + find_args::range;
    bool modify = action == A_INSERT || action == A_CHANGE;
    bool only = ref(args, find_args::only);

    // The part limits the run taken from the value (insert, or a change whose
    // range lies in the value), or else the range of the list.
    bool value_part = false, list_part = false;
    uint32_t part_count = 0;
    if (ref(args, find_args::part)) {
        value_part = action == A_INSERT ||
                     (action == A_CHANGE && is_series_type(val_type(value)) && val_type(range) == val_type(value) &&
                      val_series_handle(range) == val_series_handle(value));
        list_part = !value_part;
        part_count = get_part_length(value_part ? value : list, range);
    }

    GcProtectScope scope;
    const Value* run;
    uint32_t run_length;
    bool from_value = true;
    uint8_t type = val_type(value);
    if (!only && type == T_LIST) {
        check_current(value);
        Series* values = values_block(value, val_index(value), count_from(value, val_index(value)));
        run = ser_cells(values);
        run_length = values->tail;
    } else if (!only && is_block_type(type)) {
        Series* s = val_series(value);
        uint32_t position = val_index(value) < s->tail ? val_index(value) : s->tail;
        run_length = s->tail - position;
        if (run_length && val_series_handle(value) == val_series_handle(list)) {
            Series* copy = copy_block_part(s, position, run_length, false);
            protect_series(copy);
            run = ser_cells(copy);
        } else {
            run = ser_cell(s, position);
        }
    } else {
        run = value;
        run_length = 1;
        from_value = false;
    }
    if (value_part && from_value && part_count < run_length) run_length = part_count;

    if (modify) return insert_or_change(args, action, run, run_length, list_part, part_count);
    return find_or_select(args, action, run, run_length, list_part ? (int64_t)part_count : -1);
}

// ---- the path step ----------------------------------------------------------------------------

Value* path_step(Value* args) {
    Value* list = args;
    Value* selector = args + path_args::selector;
    Value* new_value = args + path_args::new_value;  // the end cell of a 2-slot frame, or unset, for a plain path
    bool setting = !is_end(new_value) && !is_unset(new_value);
    uint8_t st = val_type(selector);
    if (st == T_INTEGER || st == T_DECIMAL || st == T_LOGIC)
        return setting ? poke_list(list, selector, new_value) : pick_list(list, selector);
    uint32_t found = find_in_list(list, val_index(list), -1, selector, 1, false, false, false, 1);
    uint32_t after = found ? next_entry(list, found) : 0;
    if (!after) raise_error_1(ERR_INVALID_PATH, selector);
    Value* cell = list_entry_value(list, after);
    if (setting) {
        *cell = *new_value;
        return new_value;
    }
    return cell;
}

// ---- random, copy, remove, clear -------------------------------------------------------------

Value* random_list(Value* args) {
    Value* list = args;
    bool secure = ref(args, random_args::secure);
    uint32_t e = val_index(list);
    uint32_t n = count_from(list, e);
    if (ref(args, random_args::only)) {
        if (n == 0) return NONE_VALUE;
        return list_entry_value(list, walk_forward(list, e, next_random(secure) % n));
    }
    // Shuffled as the series handler shuffles a block, then linked.
    GcProtectScope scope;
    Value frame[random_args::only + 2];
    set_series_value(frame + random_args::value, T_BLOCK, values_block(list, e, n), 0);
    set_none(frame + random_args::seed);
    frame[random_args::secure] = args[random_args::secure];
    set_none(frame + random_args::only);
    set_end(frame + random_args::only + 1);
    Value* shuffled = series_actions(frame, A_RANDOM);
    push_gc_protect(shuffled);
    return linked_result(val_series(shuffled));
}

Value* copy_list(Value* args) {
    Value* list = args;
    uint32_t count = ref(args, copy_args::part) ? get_part_length(list, args + copy_args::range)
                                                : count_from(list, val_index(list));
    GcProtectScope scope;
    Series* out = values_block(list, val_index(list), count);
    if (ref(args, copy_args::deep)) copy_nested_series(out);
    return linked_result(out);
}

Value* remove_entries(Value* args) {
    Value* list = args;
    uint32_t count = ref(args, remove_args::part) ? get_part_length(list, args + remove_args::range) : 1;
    uint32_t e = val_index(list);
    if (e == 0 || count == 0) return list;
    uint32_t after = walk_forward(list, e, count);
    unlink_list_range(list, e, after, true);
    set_val_index(list, after);
    return list;
}

Value* clear_entries(Value* list) {
    unlink_list_range(list, val_index(list), 0, true);
    set_val_index(list, 0);
    return list;
}

// ---- make and to ------------------------------------------------------------------------------

Value* make_list(Value* args, int action) {
    if (action == A_TO) {
        // Converted as to block! converts (a list source included), then linked.
        Value* block = series_actions(args, A_TO);
        make_list_links(block, val_tail(block), true);
        return block;
    }
    Value* spec = args + make_args::spec;
    uint8_t st = val_type(spec);
    GcProtectScope scope;
    if (st == T_NONE || st == T_INTEGER) {
        int64_t room = st == T_INTEGER && val_int(spec) > 0 ? val_int(spec) : 0;
        if ((uint64_t)(room + 1) * sizeof(Value) > MAX_SERIES_BYTES) raise_error_0(ERR_NO_MEMORY);
        Series* out;
        {
            GcDisableScope nogc;
            out = make_series((uint64_t)room + 1, sizeof(Value), false);
        }
        set_end(ser_tail_cell(out));
        set_series_value(RESULT_VALUE, T_BLOCK, out, 0);
        make_list_links(RESULT_VALUE, (uint32_t)room, false);
        return RESULT_VALUE;
    }
    if (st == T_LIST) {
        check_current(spec);
        return linked_result(values_block(spec, val_index(spec), count_from(spec, val_index(spec))));
    }
    if (is_block_type(st)) {
        Series* s = val_series(spec);
        uint32_t position = val_index(spec) < s->tail ? val_index(spec) : s->tail;
        uint32_t n = s->tail - position;
        Series* out;
        {
            GcDisableScope nogc;
            out = n ? copy_block_part(s, position, n, false) : make_block(nullptr, 0);
        }
        return linked_result(out);
    }
    raise_error_1(ERR_INVALID_ARG, spec);
}

}  // namespace

// ---- the operations other parts use -----------------------------------------------------------

void make_list_links(Value* block, uint32_t count, bool linked) {
    GcDisableScope nogc;
    Series* cells = val_series(block);
    uint32_t entries = linked ? (count < cells->tail ? count : cells->tail) : 0;
    if (cells->tail != entries) {
        cells->tail = entries;
        set_end(ser_tail_cell(cells));
    }
    uint64_t room = (uint64_t)(count > entries ? count : entries) + 2;
    Series* links = make_series(room, sizeof(ListNode), false);
    links->tail = entries + 2;
    ListNode* nodes = reinterpret_cast<ListNode*>(ser_data(links));
    nodes[0] = {entries ? 2u : 0u, entries ? entries + 1 : 0u};
    nodes[1] = {0, 0};
    for (uint32_t i = 0; i < entries; ++i) nodes[i + 2] = {i + 1 < entries ? i + 3 : 0u, i ? i + 1 : 0u};
    set_val_type(block, T_LIST);
    set_val_series_aux(block, ser_handle(links));
    set_val_index(block, entries ? 2 : 0);
}

Value* list_to_block(const Value* list) {
    check_current(list);
    uint32_t e = val_index(list);
    Series* out;
    {
        GcDisableScope nogc;
        out = make_block(nullptr, count_from(list, e));
    }
    for (; e; e = next_entry(list, e)) *ser_cell(out, out->tail++) = *list_entry_value(list, e);
    set_end(ser_tail_cell(out));
    set_series_value(RESULT_VALUE, T_BLOCK, out, 0);
    return RESULT_VALUE;
}

int compare_lists(const Value* a, const Value* b, bool case_sensitive) {
    if (val_series_handle(a) == val_series_handle(b) && val_index(a) == val_index(b)) return 0;
    check_stack_depth();  // lists that hold each other would recurse without end
    check_current(a);
    check_current(b);
    uint32_t ea = val_index(a), eb = val_index(b);
    for (;;) {
        if (!ea) return eb ? -1 : 0;
        if (!eb) return 1;
        const Value* va = list_entry_value(a, ea);
        const Value* vb = list_entry_value(b, eb);
        if (val_type(va) != val_type(vb)) return (int)val_type(va) - (int)val_type(vb);
        int c = compare_values(va, vb, case_sensitive);
        if (c) return c;
        ea = next_entry(a, ea);
        eb = next_entry(b, eb);
    }
}

// ---- the handler ---------------------------------------------------------------------------------

Value* list_actions(Value* args, int action) {
    if (action == A_MAKE || action == A_TO) return make_list(args, action);
    if (action != A_HEAD && action != A_TAIL && action != A_LAST) check_current(args);
    switch (action) {
    case A_SAMEQ: case A_EQUALQ: case A_STRICT_EQUALQ: case A_NOT_EQUALQ: case A_STRICT_NOT_EQUALQ:
    case A_GREATERQ: case A_LESSERQ: case A_GREATER_OR_EQUALQ: case A_LESSER_OR_EQUALQ:
    case A_MINIMUM: case A_MAXIMUM:
        return compare_list_values(args, action);
    case A_RANDOM:
        return random_list(args);
    case A_HEAD: case A_TAIL: case A_HEADQ: case A_TAILQ: case A_NEXT: case A_BACK:
    case A_SKIP: case A_AT: case A_INDEXQ: case A_LENGTHQ:
        return navigate(args, action);
    case A_PICK:
        return pick_list(args, args + pick_args::index);
    case A_POKE:
        return poke_list(args, args + poke_args::index, args + poke_args::data);
    case A_FIRST: case A_SECOND: case A_THIRD: case A_FOURTH: case A_FIFTH: case A_SIXTH:
    case A_SEVENTH: case A_EIGHTH: case A_NINTH: case A_TENTH: case A_LAST:
        return ordinal(args, action);
    case A_PATH:
        return path_step(args);
    case A_FIND: case A_SELECT: case A_INSERT: case A_CHANGE:
        return find_or_modify_list(args, action);
    case A_COPY:
        return copy_list(args);
    case A_REMOVE:
        return remove_entries(args);
    case A_CLEAR:
        return clear_entries(args);
    default:
        break;
    }
    raise_action_not_supported(T_LIST, action);
}

// ---- the slot row ------------------------------------------------------------------

// Lists hash by their datatype alone: equal lists land in one bucket.
extern constinit const TypeSlots list_slots = {
    .actions = list_actions,
    .mold = mold_list,
    .form = form_block,
    .compare = compare_lists,
    .hash = hash_by_type,
    .mark = MarkLayout::cells_and_index,
};
