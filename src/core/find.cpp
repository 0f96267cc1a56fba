// find, select, insert and change on strings, blocks and hash!, and the /part
// count (see find.h). The value argument becomes a run of units of the
// series' own kind first; a run that lives in the series being changed is
// copied before the series moves, so writing never reads what it just wrote.
#include "core/find.h"
#include "core/compare.h"
#include "core/error.h"
#include "core/hash.h"
#include "core/mold.h"
#include "core/natives.h"

#include <cmath>
#include <cstring>

// ---- part counts --------------------------------------------------------------------------

namespace {

// Counts by walking the links, since a list's entries have no order by index. Index 0 stands for
// the tail and nodes[0].prev leads to the last entry. A negative count, or a range lying before
// the current entry, also moves the index in the caller's cell back, so the count always runs
// forward from where the list then stands.
uint32_t get_list_part_length(Value* list, const Value* range) {
    const ListNode* nodes = list_nodes(list);
    uint32_t current = val_index(list);
    if (val_type(range) == T_INTEGER) {
        int64_t k = val_int(range);
        uint32_t n = 0;
        if (k > 0) {
            for (uint32_t e = current; e && n < k; e = nodes[e].next) ++n;
        } else if (k < 0) {
            uint32_t e = current;
            while (n < -k) {
                uint32_t previous = e ? nodes[e].prev : nodes[0].prev;  // before the tail: the last entry
                // Running out of entries ends the walk instead of raising an error. From the third
                // entry with a count of -5, it stops on the first entry and n is 2.
                if (previous == 0 || previous == LIST_FREE) break;
                e = previous;
                ++n;
            }
            set_val_index(list, e);
        }
        return n;
    }
    if (val_type(range) == T_LIST && val_series_handle(range) == val_series_handle(list)) {
        uint32_t target = val_index(range);
        uint32_t n = 0, e = current;
        // A range at the tail has target 0, so the walk stops with e equal to target and the count
        // covers all the remaining entries. Any other target missed on the way leaves e at 0 and
        // the test below fails.
        while (e != target && e != 0) { e = nodes[e].next; ++n; }
        if (e == target) return n;
        // The range's entry lies before the current one: count from it and start there.
        n = 0;
        // In a list a b c, with the current entry at c and the range at a, this counts 2 and the
        // list then starts at a. A current position at the tail works too, because the walk ends
        // when e reaches 0.
        for (e = target; e != current && e != 0; e = nodes[e].next) ++n;
        set_val_index(list, target);
        return n;
    }
    raise_error_1(ERR_INVALID_PART, range);
}

}  // namespace

// The count is only half of the answer: the index in value may have moved, so callers must read
// the position after this call, not before it.
uint32_t get_part_length(Value* value, const Value* range) {
    uint8_t type = val_type(value);
    if (type == T_LIST) return get_list_part_length(value, range);
    int64_t count;
    if (val_type(range) == T_INTEGER) {
        if (!is_series_type(type)) raise_error_1(ERR_INVALID_PART, value);
        count = val_int(range);
    } else if (val_type(range) == type && is_series_type(type) && val_series_handle(range) == val_series_handle(value)) {
        // The subtraction is signed and 64 bits wide, so a range before the position gives a
        // negative count instead of wrapping. Position 5 with a range at 2 gives -3, which below
        // becomes position 2 and count 3.
        count = (int64_t)val_index(range) - (int64_t)val_index(value);
    } else {
        raise_error_1(ERR_INVALID_PART, range);
    }
    uint32_t position = val_index(value);
    if (count < 0) {
        // The part before the position: at most back to the head.
        uint32_t back = -count > (int64_t)position ? position : (uint32_t)-count;
        position -= back;
        set_val_index(value, position);
        count = back;
    }
    uint32_t tail = val_tail(value);
    // A position can lie past the tail when the series has been shortened through another
    // reference. The room is then 0, where an unsigned subtraction would give a huge count.
    int64_t room = position < tail ? (int64_t)(tail - position) : 0;
    return (uint32_t)(count < room ? count : room);
}

// ---- the run ---------------------------------------------------------------------------------

namespace {

// A run owns nothing: units points into the value's series, a protected temporary or a local of
// find_or_modify_series. It is valid only while that storage lives and is not moved.
struct Run {
    const uint8_t* units;  // bytes for a string series, cells for a block series
    uint32_t length;       // in units
    bool from_value;       // the value's own units (a /part limit applies to it)
};

// Keeps the temporaries the engine makes reachable until it returns.
Series* protected_series(Series* s) {
    protect_series(s);
    return s;
}

// A block's values from its index made into one text: for a binary! target the
// bytes of string values, otherwise every value formed.
Series* join_formed_values(const Value* block, bool binary_target) {
    Series* out = protected_series(make_string(nullptr, 0));
    Series* b = val_series(block);
    for (uint32_t i = val_index(block); i < b->tail; ++i) {
        const Value* v = ser_cell(b, i);
        if (binary_target && is_string_type(val_type(v))) append_series_units(out, val_bytes_at(v), val_length(v));
        else form_value(v, out);
    }
    return out;
}

// Turns the value into bytes for a string target. Chars, lists, blocks and plain strings have
// their own branches, and what remains, tag! included, is formed as text. Only a plain string sets
// from_value, so a /part count on the value never cuts formed text.
Run string_run(const Value* series, const Value* value, bool modify, uint8_t* one_byte) {
    uint8_t type = val_type(value);
    if (type == T_CHAR) {  // formed, a char is its own byte: no string needed
        *one_byte = (uint8_t)val_char(value);
        return {one_byte, 1, false};
    }
    if (type == T_LIST) {
        Value block = *list_to_block(value);
        push_gc_protect(&block);
        Series* joined = join_formed_values(&block, val_type(series) == T_BINARY);
        return {ser_bytes(joined), joined->tail, false};
    }
    if (is_block_type(type)) {
        Series* joined = join_formed_values(value, val_type(series) == T_BINARY);
        return {ser_bytes(joined), joined->tail, false};
    }
    if (is_string_type(type) && type != T_TAG) {
        uint32_t n = val_length(value);
        // Without the copy, inserting "abc" at its own head would first open a gap of three bytes
        // there, and the run would then read the gap instead of the text. Searches don't move the
        // series, so they use the bytes in place.
        if (modify && val_series_handle(value) == val_series_handle(series)) {
            Series* copy = protected_series(make_string(val_bytes_at(value), n));
            return {ser_bytes(copy), n, true};
        }
        // At the tail there is no byte to point to. The null pointer is never read, because
        // find_or_select and write_repeated both return early on an empty run.
        return {n ? val_bytes_at(value) : nullptr, n, true};
    }
    Series* formed = protected_series(form_value(value, nullptr));
    return {ser_bytes(formed), formed->tail, false};
}

// Turns the value into cells for a block target. A list or block is spread into its cells unless
// /only is given; with /only, or for any other value, the run is the one cell itself.
Run block_run(const Value* series, const Value* value, bool only, bool modify, Value* single) {
    uint8_t type = val_type(value);
    if (!only && type == T_LIST) {
        Value block = *list_to_block(value);
        push_gc_protect(&block);
        return {reinterpret_cast<const uint8_t*>(val_block_head(&block)), val_tail(&block), true};
    }
    if (!only && is_block_type(type)) {
        uint32_t n = val_length(value);
        if (n && modify && val_series_handle(value) == val_series_handle(series)) {
            Series* copy = protected_series(copy_block_part(val_series(value), val_index(value), n, false));
            return {ser_data(copy), n, true};
        }
        return {reinterpret_cast<const uint8_t*>(val_block_at(value)), n, true};
    }
    *single = *value;
    // The cell is copied into the caller's local, so the pointer still holds after this function
    // returns.
    return {reinterpret_cast<const uint8_t*>(single), 1, false};
}

// A count argument: integer!, or decimal! truncated toward zero.
int64_t count_argument(const Value* v) {
    if (val_type(v) == T_INTEGER) return val_int(v);
    if (val_type(v) == T_DECIMAL) return truncate_to_int64(val_decimal(v));
    raise_error_1(ERR_INVALID_ARG, v);
}

// Writes `repeat` copies of the run one after the other, doubling what is written.
void write_repeated(uint8_t* destination, const uint8_t* run, size_t run_bytes, uint64_t repeat) {
    if (repeat == 0 || run_bytes == 0) return;
    std::memcpy(destination, run, run_bytes);
    size_t total = run_bytes * repeat, done = run_bytes;
    // Each pass copies the part already written, so the two memcpy areas never overlap. A run of 2
    // bytes repeated 5 times needs 10 bytes and is written in steps of 2, 2, 4 and 2.
    while (done < total) {
        size_t k = done < total - done ? done : total - done;
        std::memcpy(destination + done, destination, k);
        done += k;
    }
}

// Works in a fixed order: check the size, open or close space, drop the index entries of cells
// about to be overwritten, write, then index the new cells. The returned position is just past the
// last unit written.
Value* insert_or_change(Value* args, int action, const Run& run, uint32_t range_length, bool series_part) {
    Value* series = args;
    Series* s = val_series(series);
    uint32_t width = ser_width(s);
    uint32_t position = val_index(series);
    bool hash = val_type(series) == T_HASH;

    int64_t repeat = ref(args, insert_args::dup) ? count_argument(args + insert_args::count) : 1;
    if (repeat < 0) repeat = 0;
    if (repeat > 0xFFFFFFFF) repeat = 0xFFFFFFFF;  // more cannot fit, and n below must not wrap
    uint64_t n = (uint64_t)repeat * run.length;  // both below 2^32: no overflow in 64 bits
    // For a change without a series /part, range_length is everything up to the tail, so the
    // series grows only when the new units run past its end.
    uint64_t replaced = action == A_CHANGE ? range_length : 0;
    uint64_t growth = n > replaced ? n - replaced : 0;
    // The check comes before anything is altered, so a request that is too large raises the error
    // with the series and its hash index as they were.
    if (((uint64_t)s->tail + growth + 1) * width > MAX_SERIES_BYTES) raise_error_0(ERR_NO_MEMORY);

    uint64_t gap = 0;
    if (action == A_INSERT) {
        if (hash) shift_hash_positions(series, position, (int32_t)n);
        expand_series(s, position, n);
        gap = n;
    } else if (n > replaced) {
        gap = n - replaced;
        // A change that outgrows its range keeps the replaced units as room and opens only the
        // difference behind them. Replacing 2 units with 5 opens a gap of 3 at position + 2.
        uint32_t at = position + (uint32_t)replaced;
        if (hash) shift_hash_positions(series, at, (int32_t)gap);
        expand_series(s, at, gap);
    } else if (n < replaced && series_part) {
        // Changing "abcdef" with "xy" and a /part of 4 removes 2 units here, leaving "cdef", and
        // the write then covers "cd" to give "xyef". Without /part nothing is removed, and the
        // result is "xycdef".
        uint32_t removed = (uint32_t)(replaced - n);
        if (hash) shift_hash_positions(series, position + removed, -(int32_t)removed);
        remove_series_units(s, position, removed);
    }

    bool rebuild = false;
    if (hash) {
        // Only n - gap cells held values before; the gap's cells are new and have no entries, so
        // an insert skips this loop. It must run before the write, while the old values are still
        // there. A true result ends the piecemeal updates and asks for a full rebuild.
        for (uint64_t i = 0; i < n - gap && !rebuild; ++i) {
            uint32_t bucket = 0;
            rebuild = remove_hash_entry(series, position + (uint32_t)i, &bucket, true);
        }
    }
    // The destination is worked out only now, since expanding the series may have moved its data.
    write_repeated(ser_unit(s, position), run.units, (size_t)run.length * width, (uint64_t)repeat);
    if (hash) {
        for (uint64_t i = 0; i < n && !rebuild; ++i) rebuild = add_hash_entry(series, position + (uint32_t)i, 0);
        // Buckets are reconsidered only when cells were added. When the growth reports true, the
        // pending rebuild is dropped.
        if (gap && grow_hash_buckets(series)) rebuild = false;
        if (rebuild) rebuild_hash_index(series, 0);
    }
    set_val_index(series, position + (uint32_t)n);
    return series;
}

// One bit per character, lowest bit first: "A" is 65, so it is bit 1 of byte 8. A character beyond
// the bitset's last byte counts as absent.
bool bitset_has(const Value* bitset, uint8_t c) {
    Series* b = val_series(bitset);
    return (uint32_t)(c >> 3) < b->tail && (ser_bytes(b)[c >> 3] >> (c & 7)) & 1;
}

Value* find_bitset_char(Value* series, const Value* bitset, uint32_t range_length, bool reverse) {
    const uint8_t* text = ser_bytes(val_series(series));
    uint32_t position = val_index(series);
    if (!reverse) {
        for (uint32_t i = position; i < position + range_length; ++i)
            if (bitset_has(bitset, text[i])) { set_val_index(series, i); return series; }
    } else {
        // The index is tested before it is lowered, so the unsigned loop looks at position 0 and
        // then ends. From the head it does nothing and the answer is none.
        for (uint32_t i = position; i-- > 0;)
            if (bitset_has(bitset, text[i])) { set_val_index(series, i); return series; }
    }
    return NONE_VALUE;
}

// With a skip of 1 the answer is the single unit after the match. With a larger skip the series is
// read as records of that size, and the answer is the rest of the record: a skip of 3 gives the 2
// units after the key.
Value* select_after(Value* series, uint32_t after, uint32_t skip) {
    Series* s = val_series(series);
    uint32_t m = skip == 1 ? 1 : skip - 1;
    // The sum is taken in 64 bits so that a large skip cannot wrap. A record cut short by the tail
    // gives none, not a shorter result.
    if ((uint64_t)after + m > s->tail) return NONE_VALUE;
    bool string = is_string_type(val_type(series));
    if (skip == 1) {
        // This is the cell inside the series, not a copy, whereas the other results are built in
        // shared cells that later calls may overwrite.
        if (!string) return ser_cell(s, after);
        set_char(CHAR_RESULT, ser_bytes(s)[after]);
        return CHAR_RESULT;
    }
    if (string) return set_string_value(RESULT_VALUE, ser_bytes(s) + after, m);
    set_series_value(RESULT_VALUE, T_BLOCK, copy_block_part(s, after, m, false), 0);
    // The shared cell must already hold the copied block when its hash index is made.
    if (val_type(series) == T_HASH) make_hash_index(RESULT_VALUE);
    return RESULT_VALUE;
}

Value* find_or_select(Value* args, int action, const Run& run, uint32_t range_length) {
    if (run.length == 0) return NONE_VALUE;
    Value* series = args;
    Series* s = val_series(series);
    uint8_t type = val_type(series);
    bool case_sensitive = ref(args, find_args::case_);
    bool wild = ref(args, find_args::any) || ref(args, find_args::with);
    uint32_t skip = 1;
    Value* size = args + find_args::size;
    if (ref(args, find_args::skip) && val_type(size) == T_INTEGER && val_int(size) > 0) skip = (uint32_t)val_int(size);
    bool match = false, to_tail = false, backward = false;
    uint32_t start = val_index(series), length = range_length;
    // Only find reads these refinements: the slot checks in find.h tie select's frame to find's
    // for other arguments, but not for these.
    if (action == A_FIND) {
        match = ref(args, find_args::match);
        to_tail = ref(args, find_args::tail);
        backward = ref(args, find_args::last) || ref(args, find_args::reverse);
        if (ref(args, find_args::reverse)) {
            length = start;
            start = 0;
            // The text searches are given no start argument and work from the series' index, so it
            // has to agree with start. From position 4, a reverse search covers positions 0 to 3.
            set_val_index(series, 0);
        }
    }
    bool string = is_string_type(type);
    // find/match without /tail accepts only a match at the start: try that place alone.
    if (match && !to_tail && !backward && !(string && wild) && length > run.length) length = run.length;

    uint32_t matched = run.length;
    uint32_t found;
    if (type == T_HASH) {
        found = find_in_hash_index(series, start, length, reinterpret_cast<const Value*>(run.units), run.length,
                                   case_sensitive, backward ? -1 : 1, skip);
    } else if (!string) {
        found = find_in_block(series, start, length, reinterpret_cast<const Value*>(run.units), run.length,
                              case_sensitive, backward, skip);
    } else if (wild) {
        found = find_wildcard_text(args, length, run.units, &matched, case_sensitive, backward, skip);
    } else {
        found = find_substring(series, length, run.units, run.length, case_sensitive, backward, skip);
    }
    // A miss comes back as an index at or past the end of the searched range. With start 2 and
    // length 5, only 2 to 6 count as found.
    if (found >= start + length) return NONE_VALUE;

    if (action == A_SELECT) return select_after(series, found + matched, skip);
    uint32_t answer = found;
    if (match) {
        // Plain /match needs the match at the start and answers the position after it. With /tail
        // the match must end at the series' tail and the answer is where it begins: ".txt" in
        // "report.txt" is found at 6, and 6 + 4 is the tail of 10.
        if (!to_tail) {
            if (found != start) return NONE_VALUE;
            answer = found + matched;
        } else if (found + matched != s->tail) {
            return NONE_VALUE;
        }
    } else if (to_tail) {
        answer = found + matched;
    }
    set_val_index(series, answer);
    return series;
}

}  // namespace

Value* find_or_modify_series(Value* args, int action) {
    Value* series = args;
    Value* value = args + find_args::value;
    Value* range = args + find_args::range;
    bool modify = action == A_INSERT || action == A_CHANGE;
    bool part = ref(args, find_args::part);
    bool only = ref(args, find_args::only);

    // The part limits the run taken from the value (insert, or a change whose
    // range lies in the value), or else the range of the series.
    bool value_part = false, series_part = false;
    uint32_t part_count = 0;
    if (part) {
        value_part = action == A_INSERT ||
                     (action == A_CHANGE && is_series_type(val_type(value)) && val_type(range) == val_type(value) &&
                      val_series_handle(range) == val_series_handle(value));
        series_part = !value_part;
        // This may move the index of the series or of the value, so the range length and the run
        // are both worked out afterwards.
        part_count = get_part_length(value_part ? value : series, range);
    }
    Series* s = val_series(series);
    // Without this, a position past the tail would make the subtraction below wrap.
    if (val_index(series) > s->tail) set_val_index(series, s->tail);
    uint32_t range_length = series_part ? part_count : s->tail - val_index(series);

    bool string = is_string_type(val_type(series));
    // A bitset stands for a set of characters here, so it must be caught before string_run would
    // form it as text.
    if (action == A_FIND && string && val_type(value) == T_BITSET)
        return find_bitset_char(series, value, range_length, ref(args, find_args::reverse));

    // The scope, the cell and the byte live here because the run may point at them or at
    // temporaries protected under the scope, and the engines below still read it.
    GcProtectScope scope;
    Value single;
    uint8_t one_byte;
    Run run = string ? string_run(series, value, modify, &one_byte) : block_run(series, value, only, modify, &single);
    // Inserting "xyz" with a /part of 2 shortens the run from 3 to 2. Formed text and single cells
    // stay whole.
    if (value_part && (string || !only) && run.from_value && part_count < run.length) run.length = part_count;

    if (modify) return insert_or_change(args, action, run, range_length, series_part);
    return find_or_select(args, action, run, range_length);
}

int64_t truncate_to_int64(double d) {
    // The limits are applied before the cast, because converting a double outside the range of
    // int64_t is undefined in C++.
    d = std::trunc(d);
    if (d > 4e18) return (int64_t)4e18;
    if (d < -4e18) return (int64_t)-4e18;
    return (int64_t)d;
}

int64_t index_argument(const Value* v) {
    switch (val_type(v)) {
    case T_INTEGER: return val_int(v);
    case T_DECIMAL: return truncate_to_int64(val_decimal(v));
    case T_LOGIC: return val_logic(v) ? 1 : 2;
    default: raise_error_1(ERR_INVALID_ARG, v);
    }
}
