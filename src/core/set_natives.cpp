// The set natives (union, intersect, exclude, difference, unique) and the
// smallest/largest search. One engine serves all five set natives; on block
// types membership and duplicates are looked up through hash indexes filed by
// the one value hash (value_hash.h), so n values cost about n lookups.
// Every result series is sized before the walk, so nothing allocates (and the
// collector cannot run) while cells of the inputs are being read.
#include "core/natives.h"
#include "core/compare.h"
#include "core/datetime.h"
#include "core/error.h"
#include "core/hash.h"
#include "core/symbols.h"
#include "core/value_hash.h"

#include <cstring>
#include <optional>
#include <vector>

namespace {

enum SetOperation { SET_UNION, SET_INTERSECT, SET_EXCLUDE, SET_DIFFERENCE, SET_UNIQUE };

// What one pass does with its set: walk it at all; test each record for
// membership in the other set; keep a record when it is missing there
// (instead of when it is found).
constexpr uint8_t PASS_WALK = 1, PASS_TEST = 2, PASS_KEEP_MISSING = 4;

struct PassFlags {
    uint8_t first;   // walks set1
    uint8_t second;  // walks set2
};

constexpr PassFlags pass_table[] = {
    {PASS_WALK, PASS_WALK},                                                                   // union
    {PASS_WALK | PASS_TEST, 0},                                                               // intersect
    {PASS_WALK | PASS_TEST | PASS_KEEP_MISSING, 0},                                           // exclude
    {PASS_WALK | PASS_TEST | PASS_KEEP_MISSING, PASS_WALK | PASS_TEST | PASS_KEEP_MISSING},  // difference
    {PASS_WALK, 0},                                                                           // unique
};

bool keeps(uint8_t flags, bool found) { return !(flags & PASS_TEST) || found != bool(flags & PASS_KEEP_MISSING); }

// Record positions of a cell run filed by the hash of each record's first
// value. A key is present when a filed value of exactly its datatype compares
// equal to it (so 1 and 1.0 are different members, as in a hashed find).
class KeyIndex {
public:
    KeyIndex(const Value* cells, uint64_t records, bool case_sensitive)
        : cells_(cells), case_sensitive_(case_sensitive) {
        uint64_t buckets = 16;
        while (buckets < records * 2) buckets <<= 1;
        heads_.assign(buckets, NO_ENTRY);
        mask_ = (uint32_t)(buckets - 1);
        entries_.reserve(records);
    }

    void add(uint32_t position) {
        uint32_t h = hash_value(cells_ + position, case_sensitive_);
        uint32_t& head = heads_[h & mask_];
        entries_.push_back({h, position, head});
        head = (uint32_t)(entries_.size() - 1);
    }

    bool contains(const Value* key) const {
        HashProbes probes;
        hash_probes(key, case_sensitive_, &probes);
        for (uint32_t i = 0; i < probes.count; ++i)
            if (chain_holds(key, probes.hashes[i])) return true;
        return false;
    }

private:
    static constexpr uint32_t NO_ENTRY = 0xFFFFFFFF;
    struct Entry {
        uint32_t hash, position, next;
    };

    bool chain_holds(const Value* key, uint32_t h) const {
        for (uint32_t e = heads_[h & mask_]; e != NO_ENTRY; e = entries_[e].next) {
            const Entry& entry = entries_[e];
            const Value* cell = cells_ + entry.position;
            if (entry.hash == h && val_type(cell) == val_type(key) && compare_values(cell, key, case_sensitive_) == 0)
                return true;
        }
        return false;
    }

    const Value* cells_;
    bool case_sensitive_;
    uint32_t mask_;
    std::vector<uint32_t> heads_;
    std::vector<Entry> entries_;
};

uint64_t record_count(uint32_t length, uint32_t size) { return ((uint64_t)length + size - 1) / size; }

// ---- the engine by kind of set ------------------------------------------------------------

struct CellRun {
    const Value* cells;
    uint32_t length;
};

Series* combine_blocks(const Value* set1, const Value* set2, PassFlags passes, bool case_sensitive, uint32_t size) {
    uint64_t capacity = (uint64_t)val_length(set1) + ((passes.second & PASS_WALK) ? val_length(set2) : 0);
    if (capacity > 0xFFFFFFF0ull) raise_error_0(ERR_NO_MEMORY);
    Series* result = make_block(nullptr, (uint32_t)capacity);
    CellRun runs[2] = {{val_block_at(set1), val_length(set1)}, {val_block_at(set2), val_length(set2)}};
    uint8_t flags[2] = {passes.first, passes.second};

    KeyIndex taken(ser_cells(result), record_count((uint32_t)capacity, size), case_sensitive);
    std::optional<KeyIndex> members[2];  // the keys of runs[i], made when a pass tests against them

    for (int pass = 0; pass < 2; ++pass) {
        if (!(flags[pass] & PASS_WALK)) continue;
        const CellRun& own = runs[pass];
        const CellRun& other = runs[1 - pass];
        std::optional<KeyIndex>& others = members[1 - pass];
        bool test = flags[pass] & PASS_TEST;
        if (test && !others) {
            others.emplace(other.cells, record_count(other.length, size), case_sensitive);
            for (uint64_t p = 0; p < other.length; p += size) others->add((uint32_t)p);
        }
        for (uint64_t p = 0; p < own.length; p += size) {
            const Value* key = own.cells + p;
            if (test && !keeps(flags[pass], others->contains(key))) continue;
            if (taken.contains(key)) continue;
            uint32_t n = own.length - (uint32_t)p < size ? own.length - (uint32_t)p : size;
            std::memcpy(ser_cell(result, result->tail), key, (size_t)n * sizeof(Value));
            taken.add(result->tail);
            result->tail += n;
        }
    }
    set_end(ser_tail_cell(result));
    return result;
}

// Strings are sets of bytes: a record is identified by its first byte
// (folded unless case-sensitive), so 256 flags per set answer every lookup.
Series* combine_strings(const Value* set1, const Value* set2, PassFlags passes, bool case_sensitive, uint32_t size) {
    uint32_t lengths[2] = {val_length(set1), val_length(set2)};
    uint64_t capacity = (uint64_t)lengths[0] + ((passes.second & PASS_WALK) ? lengths[1] : 0);
    if (capacity > 256ull * size) capacity = 256ull * size;  // at most one record per distinct byte
    Series* result = make_string(nullptr, (uint32_t)capacity);
    const uint8_t* bytes[2] = {val_bytes_at(set1), val_bytes_at(set2)};
    uint8_t flags[2] = {passes.first, passes.second};
    auto key = [&](uint8_t c) { return case_sensitive ? c : fold_byte(c); };

    bool present[2][256] = {};
    for (int i = 0; i < 2; ++i)
        for (uint64_t p = 0; p < lengths[i]; p += size) present[i][key(bytes[i][p])] = true;

    bool taken[256] = {};
    uint8_t* out = ser_bytes(result);
    for (int pass = 0; pass < 2; ++pass) {
        if (!(flags[pass] & PASS_WALK)) continue;
        for (uint64_t p = 0; p < lengths[pass]; p += size) {
            uint8_t k = key(bytes[pass][p]);
            if (!keeps(flags[pass], present[1 - pass][k]) || taken[k]) continue;
            taken[k] = true;
            uint32_t n = lengths[pass] - (uint32_t)p < size ? lengths[pass] - (uint32_t)p : size;
            std::memcpy(out + result->tail, bytes[pass] + p, n);
            result->tail += n;
        }
    }
    terminate_series(result);
    return result;
}

uint8_t combine_bitset_bytes(uint8_t flags, uint8_t own, uint8_t other) {
    if (!(flags & PASS_WALK)) return 0;
    if (!(flags & PASS_TEST)) return own;
    return (flags & PASS_KEEP_MISSING) ? (uint8_t)(own & ~other) : (uint8_t)(own & other);
}

// Union is OR, intersect AND, exclude AND NOT, difference XOR; the bytes past
// the shorter bitset count as zero.
Series* combine_bitsets(const Value* set1, const Value* set2, PassFlags passes) {
    uint32_t la = val_length(set1), lb = val_length(set2);
    uint32_t n = la > lb ? la : lb;
    Series* result = make_string(nullptr, n);
    const uint8_t* a = val_bytes_at(set1);
    const uint8_t* b = val_bytes_at(set2);
    uint8_t* out = ser_bytes(result);
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t x = i < la ? a[i] : 0, y = i < lb ? b[i] : 0;
        out[i] = combine_bitset_bytes(passes.first, x, y) | combine_bitset_bytes(passes.second, y, x);
    }
    result->tail = n;
    terminate_series(result);
    return result;
}

// The result of two sets of one datatype, in the general result cell.
Value* set_operation(const Value* set1, const Value* set2, SetOperation operation, bool case_sensitive,
                     uint32_t size) {
    uint8_t type = val_type(set1);
    if (type != val_type(set2)) raise_type_error(ERR_EXPECT_SET, type, val_type(set2));
    PassFlags passes = pass_table[operation];
    if (size < 1) size = 1;

    if (type == T_LIST) {
        GcProtectScope scope;
        Value a = *list_to_block(set1);
        push_gc_protect(&a);
        Value b = a;
        if (set2 != set1) {
            b = *list_to_block(set2);
            push_gc_protect(&b);
        }
        Value* result = set_operation(&a, &b, operation, case_sensitive, size);
        make_list_links(result, val_length(result), true);
        return result;
    }
    if (type == T_BITSET) {
        set_series_value(RESULT_VALUE, T_BITSET, combine_bitsets(set1, set2, passes), 0);
        return RESULT_VALUE;
    }
    if (is_string_type(type)) {
        set_series_value(RESULT_VALUE, T_STRING, combine_strings(set1, set2, passes, case_sensitive, size), 0);
        return RESULT_VALUE;
    }
    if (is_block_type(type)) {
        set_series_value(RESULT_VALUE, T_BLOCK, combine_blocks(set1, set2, passes, case_sensitive, size), 0);
        if (type == T_HASH) make_hash_index(RESULT_VALUE);
        else set_val_type(RESULT_VALUE, type);
        return RESULT_VALUE;
    }
    raise_error_1(ERR_INVALID_ARG, set1);  // image!: not a set
}

// The record size of /skip size, 1 without it.
uint32_t record_size_argument(Value* args, int skip, int size) {
    if (!ref(args, skip)) return 1;
    int32_t n = val_int(arg(args, size));
    return n < 1 ? 1 : (uint32_t)n;
}

// The two-set natives share union's slots.
ZV_SAME_SLOT(union_args, exclude_args, set1);
ZV_SAME_SLOT(union_args, exclude_args, set2);
ZV_SAME_SLOT(union_args, difference_args, set1);
ZV_SAME_SLOT(union_args, difference_args, set2);
static_assert(int(union_args::set1) == int(intersect_args::ser1) && int(union_args::set2) == int(intersect_args::ser2),
              "intersect must keep its sets where union has them");
ZV_SAME_SLOT(union_args, intersect_args, case_);
ZV_SAME_SLOT(union_args, exclude_args, case_);
ZV_SAME_SLOT(union_args, difference_args, case_);
ZV_SAME_SLOT(union_args, intersect_args, skip);
ZV_SAME_SLOT(union_args, exclude_args, skip);
ZV_SAME_SLOT(union_args, difference_args, skip);
ZV_SAME_SLOT(union_args, intersect_args, size);
ZV_SAME_SLOT(union_args, exclude_args, size);
ZV_SAME_SLOT(union_args, difference_args, size);

Value* two_set_native(Value* args, SetOperation operation) {
    return set_operation(arg(args, union_args::set1), arg(args, union_args::set2), operation,
                         ref(args, union_args::case_), record_size_argument(args, union_args::skip, union_args::size));
}

}  // namespace

ZV_NATIVE(union) { (void)position; return two_set_native(args, SET_UNION); }
ZV_NATIVE(intersect) { (void)position; return two_set_native(args, SET_INTERSECT); }
ZV_NATIVE(exclude) { (void)position; return two_set_native(args, SET_EXCLUDE); }

ZV_NATIVE(difference) {
    (void)position;
    Value* set1 = arg(args, difference_args::set1);
    Value* set2 = arg(args, difference_args::set2);
    bool date1 = is_type(set1, T_DATE), date2 = is_type(set2, T_DATE);
    if (date1 && date2) return date_difference(set1, set2, RESULT_VALUE);
    if (date1 || date2) raise_error_1(ERR_INVALID_ARG, set2);
    return two_set_native(args, SET_DIFFERENCE);
}

ZV_NATIVE(unique) {
    (void)position;
    Value* set = arg(args, unique_args::set);
    return set_operation(set, set, SET_UNIQUE, ref(args, unique_args::case_),
                         record_size_argument(args, unique_args::skip, unique_args::size));
}

ZV_NATIVE(minimum_of) {
    (void)position;
    return find_extreme_position(arg(args, minimum_of_args::series),
                                 (int32_t)record_size_argument(args, minimum_of_args::skip, minimum_of_args::size),
                                 false, ref(args, minimum_of_args::case_));
}

ZV_NATIVE(maximum_of) {
    (void)position;
    return find_extreme_position(arg(args, maximum_of_args::series),
                                 (int32_t)record_size_argument(args, maximum_of_args::skip, maximum_of_args::size),
                                 true, ref(args, maximum_of_args::case_));
}
