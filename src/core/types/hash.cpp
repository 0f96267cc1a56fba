// The hash! datatype: a block with a bucket index over its values (layout in
// hash.h). The series handler does all the series work; it keeps the index
// current through the hooks below after each change. Every lookup still
// compares the value it is pointed at, so an entry that lags behind costs a
// comparison, never a wrong answer; a missing entry would, so every change
// files the values it writes.
#include "core/hash.h"
#include "core/compare.h"
#include "core/diag.h"
#include "core/error.h"
#include "core/natives.h"
#include "core/symbols.h"
#include "core/value_hash.h"
#include "core/mold_internal.h"

#include <cstring>
#include <vector>

namespace {

constexpr uint32_t NO_ENTRY = 0xFFFFFFFF;  // an empty bucket head, the end of a chain
constexpr uint32_t FIRST_BUCKET_COUNT = 256;

// Stored positions are block positions plus the bias of entry 1, so that a
// change at the front moves every position by changing the bias alone. The
// bias stays between these bounds, so a stored position (a block position is
// below 2^27) never wraps past 0 or reaches NO_ENTRY; beyond them every
// position is stored afresh.
constexpr uint32_t BIAS_START = 0x80000000u, BIAS_LOW = 0x10000000u, BIAS_HIGH = 0xE0000000u;

// Locating one position's entry (hashing its value, walking its chain) costs
// about this many entries of a straight pass over the index.
constexpr uint64_t LOCATE_COST = 16;

Series* index_series(const Value* hash) { return ser(val_series_aux(hash)); }
uint32_t next_free_entry(const Value* hash) { return hash_entries(hash)[0].link; }
uint32_t chain_start(uint32_t bucket_count) { return HASH_FIRST_BUCKET + bucket_count; }

uint32_t position_bias(const HashEntry* en) { return en[1].link; }
uint32_t stored_position(const HashEntry* en, uint32_t position) { return position + position_bias(en); }
// The block position of a used entry; it may lie below 0 in the middle of a shift.
int64_t entry_position(const HashEntry* en, uint32_t e) { return (int64_t)en[e].position - position_bias(en); }

// 256 buckets, four times more until they are at least the block's length.
uint32_t pick_hash_bucket_count(uint32_t length) {
    uint64_t n = FIRST_BUCKET_COUNT;
    while (n < length) n *= 4;
    if (n > 0xFFFFFFFFull) fatal_error(413);
    return (uint32_t)n;
}

// Enlarges the index by k entries, or by half its size for k = 0.
void grow_hash_index_series(Value* hash, uint32_t k) {
    GcDisableScope nogc;
    Series* ix = index_series(hash);
    uint32_t add = k ? k : (ix->tail / 2 ? ix->tail / 2 : 1);
    if (((uint64_t)ix->tail + add + 1) * sizeof(HashEntry) > MAX_SERIES_BYTES) raise_error_0(ERR_NO_MEMORY);
    expand_series(ix, ix->tail, add);
}

// The next unused chain entry, growing the index when it is full.
uint32_t take_chain_entry(Value* hash) {
    uint32_t e = next_free_entry(hash);
    if (e >= index_series(hash)->tail) grow_hash_index_series(hash, 0);
    hash_entries(hash)[0].link = e + 1;
    return e;
}

// Files a position under its bucket: in the head when it is empty, else in a
// chain entry (the given one, or a new one when 0) linked right after the head.
void file_position(Value* hash, uint32_t bucket, uint32_t position, uint32_t entry) {
    HashEntry* en = hash_entries(hash);
    if (en[bucket].position == NO_ENTRY) {
        en[bucket] = {NO_ENTRY, stored_position(en, position)};
        return;
    }
    if (entry == 0) {
        entry = take_chain_entry(hash);
        en = hash_entries(hash);
    }
    en[entry] = {en[bucket].link, stored_position(en, position)};
    en[bucket].link = entry;
}

// Fills a freed chain entry with the last used one, so the used chain entries
// stay one run. True when the last entry's predecessor cannot be found (its
// value changed behind the index): the caller then rebuilds.
bool compact_chain_entry(Value* hash, uint32_t freed) {
    HashEntry* en = hash_entries(hash);
    uint32_t last = en[0].link - 1;
    if (last != freed) {
        int64_t position = entry_position(en, last);
        if (position < 0 || position >= val_tail(hash)) return true;
        uint32_t p = hash_value_bucket(ser_cell(val_series(hash), (uint32_t)position), en[0].position);
        uint32_t steps = en[0].link;
        while (en[p].link != last && en[p].link != NO_ENTRY && steps--) p = en[p].link;
        if (en[p].link != last) return true;
        en[p].link = freed;
        en[freed] = en[last];
    }
    en[0].link = last;
    return false;
}

// Drops the entries of the positions lo ... hi - 1 and moves those at hi and
// after down by hi - lo; the surviving chain entries are laid out afresh.
// The slow and sure way, for an index whose entries lag behind the values.
void drop_removed_positions(Value* hash, uint32_t lo, uint32_t hi) {
    HashEntry* en = hash_entries(hash);
    uint32_t n = en[0].position;
    uint32_t first_chain = chain_start(n);
    uint32_t removed = hi - lo;
    std::vector<HashEntry> chain;
    chain.reserve(en[0].link - first_chain);
    for (uint32_t b = HASH_FIRST_BUCKET; b < first_chain; ++b) {
        HashEntry head = en[b];
        if (head.position == NO_ENTRY) continue;
        en[b] = {NO_ENTRY, NO_ENTRY};
        uint32_t previous = 0;  // the entry whose link the next survivor goes into (0: none yet)
        auto keep = [&](uint32_t stored) {
            int64_t p = (int64_t)stored - position_bias(en);
            if (p >= lo && p < hi) return;
            if (p >= hi) stored -= removed;
            if (previous == 0) {
                en[b].position = stored;
                previous = b;
                return;
            }
            uint32_t number = first_chain + (uint32_t)chain.size();
            chain.push_back({NO_ENTRY, stored});
            if (previous == b) en[b].link = number;
            else chain[previous - first_chain].link = number;
            previous = number;
        };
        keep(head.position);
        for (uint32_t e = head.link; e != NO_ENTRY; e = en[e].link) keep(en[e].position);
    }
    if (!chain.empty()) std::memcpy(en + first_chain, chain.data(), chain.size() * sizeof(HashEntry));
    en[0].link = first_chain + (uint32_t)chain.size();
}

// Adds delta to every stored position in lo ... hi - 1, in one pass over the index.
void shift_range_in_pass(Value* hash, int64_t lo, int64_t hi, int32_t delta) {
    HashEntry* en = hash_entries(hash);
    uint32_t used = en[0].link;
    for (uint32_t e = HASH_FIRST_BUCKET; e < used; ++e) {
        if (en[e].position == NO_ENTRY) continue;
        int64_t p = entry_position(en, e);
        if (p >= lo && p < hi) en[e].position += (uint32_t)delta;
    }
}

// The entry that holds the position, looked up in the bucket of the value at
// `cell_at` (where that value is now), or 0 when the index lags behind.
uint32_t locate_entry(const Value* hash, uint32_t cell_at, int64_t position) {
    const HashEntry* en = hash_entries(hash);
    uint32_t stored = (uint32_t)(position + position_bias(en));
    uint32_t b = hash_value_bucket(ser_cell(val_series(hash), cell_at), en[0].position);
    if (en[b].position == NO_ENTRY) return 0;
    uint32_t steps = en[0].link;
    for (uint32_t e = b; e != NO_ENTRY && steps--; e = en[e].link)
        if (en[e].position == stored) return e;
    return 0;
}

// Unlinks the entries of the positions lo ... hi - 1; false when one is not
// where its value says (nothing is then certain but a full pass).
bool unlink_positions(Value* hash, uint32_t lo, uint32_t hi) {
    for (uint32_t p = lo; p < hi; ++p) {
        uint32_t bucket = 0;
        if (remove_hash_entry(hash, p, &bucket, true)) return false;
    }
    return true;
}

// Stores every position afresh with the starting bias.
void reset_position_bias(Value* hash) {
    HashEntry* en = hash_entries(hash);
    uint32_t used = en[0].link;
    uint32_t bias = position_bias(en);
    for (uint32_t e = HASH_FIRST_BUCKET; e < used; ++e)
        if (en[e].position != NO_ENTRY) en[e].position = en[e].position - bias + BIAS_START;
    en[1].link = BIAS_START;
}

// Moves the positions from ... tail - 1 by delta; those below `keep_below`
// stay (the ones between are gone). Whichever side is smaller is visited
// entry by entry, the far side moving by the bias, unless a pass over the
// index costs less.
void move_positions(Value* hash, uint32_t keep_below, uint32_t from, uint32_t tail, int32_t delta) {
    uint64_t above = tail - from, below = keep_below;
    uint64_t fewer = above < below ? above : below;
    if (fewer * LOCATE_COST >= next_free_entry(hash)) {
        shift_range_in_pass(hash, from, tail, delta);
        return;
    }
    // Each step looks for a position no other entry holds at that moment: a
    // removal walks up, an insertion down (and the other way for the prefix).
    if (above <= below) {
        for (uint64_t k = 0; k < above; ++k) {
            uint32_t p = delta < 0 ? from + (uint32_t)k : tail - 1 - (uint32_t)k;
            uint32_t e = locate_entry(hash, p, p);
            if (e == 0) {
                if (delta < 0) shift_range_in_pass(hash, p, tail, delta);
                else shift_range_in_pass(hash, from, (int64_t)p + 1, delta);
                return;
            }
            hash_entries(hash)[e].position += (uint32_t)delta;
        }
        return;
    }
    HashEntry* en = hash_entries(hash);
    int64_t bias = (int64_t)position_bias(en) - delta;
    if (bias < BIAS_LOW || bias > BIAS_HIGH) {
        reset_position_bias(hash);
        bias = (int64_t)BIAS_START - delta;
    }
    en[1].link = (uint32_t)bias;
    for (uint64_t k = 0; k < below; ++k) {
        uint32_t p = delta < 0 ? keep_below - 1 - (uint32_t)k : (uint32_t)k;
        uint32_t e = locate_entry(hash, p, (int64_t)p + delta);
        if (e == 0) {
            if (delta < 0) shift_range_in_pass(hash, (int64_t)delta, (int64_t)p + 1 + delta, -delta);
            else shift_range_in_pass(hash, (int64_t)p + delta, (int64_t)keep_below + delta, -delta);
            return;
        }
        hash_entries(hash)[e].position -= (uint32_t)delta;
    }
}

bool types_alike(uint8_t a, uint8_t b) { return a == b || (is_number_type(a) && is_number_type(b)); }

}  // namespace

// ---- hashing ------------------------------------------------------------------------------

namespace {

// Bob Jenkins' lookup2 mixing step.
inline void mix(uint32_t& a, uint32_t& b, uint32_t& c) {
    a -= b; a -= c; a ^= c >> 13;
    b -= c; b -= a; b ^= a << 8;
    c -= a; c -= b; c ^= b >> 13;
    a -= b; a -= c; a ^= c >> 12;
    b -= c; b -= a; b ^= a << 16;
    c -= a; c -= b; c ^= b >> 5;
    a -= b; a -= c; a ^= c >> 3;
    b -= c; b -= a; b ^= a << 10;
    c -= a; c -= b; c ^= b >> 15;
}

inline uint32_t folded_word(const uint8_t* k) {
    return (uint32_t)fold_byte(k[0]) | (uint32_t)fold_byte(k[1]) << 8 | (uint32_t)fold_byte(k[2]) << 16 |
           (uint32_t)fold_byte(k[3]) << 24;
}

}  // namespace

uint32_t hash_bytes_folded(const uint8_t* k, uint32_t length) {
    uint32_t a = 0x9E3779B9, b = 0x9E3779B9, c = 0x9E3779B9;
    uint32_t left = length;
    while (left >= 12) {
        a += folded_word(k);
        b += folded_word(k + 4);
        c += folded_word(k + 8);
        mix(a, b, c);
        k += 12;
        left -= 12;
    }
    c += length;
    // The low byte of c holds the length: the last bytes go above it.
    switch (left) {
    case 11: c += (uint32_t)fold_byte(k[10]) << 24; [[fallthrough]];
    case 10: c += (uint32_t)fold_byte(k[9]) << 16; [[fallthrough]];
    case 9: c += (uint32_t)fold_byte(k[8]) << 8; [[fallthrough]];
    case 8: b += (uint32_t)fold_byte(k[7]) << 24; [[fallthrough]];
    case 7: b += (uint32_t)fold_byte(k[6]) << 16; [[fallthrough]];
    case 6: b += (uint32_t)fold_byte(k[5]) << 8; [[fallthrough]];
    case 5: b += fold_byte(k[4]); [[fallthrough]];
    case 4: a += (uint32_t)fold_byte(k[3]) << 24; [[fallthrough]];
    case 3: a += (uint32_t)fold_byte(k[2]) << 16; [[fallthrough]];
    case 2: a += (uint32_t)fold_byte(k[1]) << 8; [[fallthrough]];
    case 1: a += fold_byte(k[0]); break;
    default: break;
    }
    mix(a, b, c);
    return c;
}

// Without case: a lookup with /case finds a subset of what one without finds.
uint32_t hash_value_bucket(const Value* v, uint32_t n) { return (hash_value(v, false) & (n - 1)) + HASH_FIRST_BUCKET; }

// ---- the index -------------------------------------------------------------------------------

void make_hash_index(Value* block) {
    GcDisableScope nogc;
    uint32_t n = pick_hash_bucket_count(val_tail(block));
    Series* ix = make_series((uint64_t)chain_start(n), sizeof(HashEntry), false);
    ix->tail = chain_start(n);
    set_val_type(block, T_HASH);
    set_val_series_aux(block, ser_handle(ix));
    rebuild_hash_index(block, n);
}

void rebuild_hash_index(Value* hash, uint32_t n) {
    HashEntry* en = hash_entries(hash);
    if (n == 0) n = en[0].position;
    if (index_series(hash)->tail < (uint64_t)chain_start(n)) fatal_error(414);
    for (uint32_t b = HASH_FIRST_BUCKET; b < chain_start(n); ++b) en[b] = {NO_ENTRY, NO_ENTRY};
    en[0] = {chain_start(n), n};
    en[1] = {BIAS_START, 0};
    Series* block = val_series(hash);
    for (uint32_t i = 0; i < block->tail; ++i) file_position(hash, hash_value_bucket(ser_cell(block, i), n), i, 0);
}

bool grow_hash_buckets(Value* hash) {
    uint32_t length = val_tail(hash);
    if (length / 2 < hash_bucket_count(hash)) return false;
    uint32_t n = pick_hash_bucket_count(length);
    Series* ix = index_series(hash);
    if (ix->tail < (uint64_t)chain_start(n)) grow_hash_index_series(hash, chain_start(n) - ix->tail);
    rebuild_hash_index(hash, n);
    return true;
}

bool remove_hash_entry(Value* hash, uint32_t position, uint32_t* bucket, bool compact) {
    uint32_t b = *bucket;
    if (b == 0) {
        if (position >= val_tail(hash)) return true;
        b = hash_value_bucket(ser_cell(val_series(hash), position), hash_bucket_count(hash));
    }
    HashEntry* en = hash_entries(hash);
    uint32_t stored = stored_position(en, position);
    uint32_t freed = 0;
    if (en[b].position == stored) {
        uint32_t successor = en[b].link;
        if (successor != NO_ENTRY) {
            en[b] = en[successor];
            freed = successor;
        } else {
            en[b] = {NO_ENTRY, NO_ENTRY};
        }
    } else {
        uint32_t previous = b, steps = en[0].link;
        uint32_t e = en[b].position == NO_ENTRY ? NO_ENTRY : en[b].link;
        while (e != NO_ENTRY && en[e].position != stored && steps--) {
            previous = e;
            e = en[e].link;
        }
        if (e == NO_ENTRY || en[e].position != stored) return true;
        en[previous].link = en[e].link;
        freed = e;
    }
    if (!compact) {
        *bucket = freed;
        return false;
    }
    return freed && compact_chain_entry(hash, freed);
}

bool add_hash_entry(Value* hash, uint32_t position, uint32_t old_bucket) {
    uint32_t b = hash_value_bucket(ser_cell(val_series(hash), position), hash_bucket_count(hash));
    if (b == old_bucket) return false;
    uint32_t freed = 0;
    if (old_bucket) {
        freed = old_bucket;
        if (remove_hash_entry(hash, position, &freed, false)) return true;
    }
    bool head_was_empty = hash_entries(hash)[b].position == NO_ENTRY;
    file_position(hash, b, position, freed);
    return freed && head_was_empty && compact_chain_entry(hash, freed);
}

uint32_t find_in_hash_index(const Value* hash, uint32_t start, uint32_t length, const Value* targets,
                            uint32_t count, bool case_sensitive, int direction, uint32_t skip) {
    uint32_t none = start + length;
    Series* s = val_series(hash);
    uint64_t end = (uint64_t)start + length;
    if (end > s->tail) end = s->tail;
    if (count == 0 || start > end || count > end - start) return none;
    uint64_t last = end - count;  // the last position where the sequence still fits
    if (skip < 1) skip = 1;
    const HashEntry* en = hash_entries(hash);
    uint32_t n = en[0].position;
    uint8_t type = val_type(targets);
    bool found = false;
    uint32_t best = none;
    HashProbes probes;
    hash_probes(targets, false, &probes);
    for (uint32_t i = 0; i < probes.count; ++i) {
        uint32_t b = (probes.hashes[i] & (n - 1)) + HASH_FIRST_BUCKET;
        bool walked = false;  // probes may share a bucket
        for (uint32_t j = 0; j < i && !walked; ++j) walked = ((probes.hashes[j] ^ probes.hashes[i]) & (n - 1)) == 0;
        if (walked || en[b].position == NO_ENTRY) continue;
        uint32_t steps = en[0].link;
        for (uint32_t e = b; e != NO_ENTRY && steps--; e = en[e].link) {
            int64_t at = entry_position(en, e);
            if (at < start || at > (int64_t)last || (at - start) % skip) continue;
            uint32_t p = (uint32_t)at;
            if (found && (direction > 0 ? p >= best : p <= best)) continue;
            const Value* cell = ser_cell(s, p);
            if (val_type(cell) != type) continue;
            uint32_t k = 0;
            while (k < count && types_alike(val_type(targets + k), val_type(cell + k)) &&
                   compare_values(cell + k, targets + k, case_sensitive) == 0)
                ++k;
            if (k < count) continue;
            best = p;
            found = true;
        }
    }
    return best;
}

void shift_hash_positions(Value* hash, uint32_t from, int32_t delta) {
    uint32_t tail = val_tail(hash);
    uint32_t keep_below = from;
    if (delta < 0) {
        // The caller is removing the positions from + delta ... from - 1: their
        // entries go, so that removals leave no dead entries behind.
        uint32_t removed = (uint32_t)-(int64_t)delta;
        uint32_t lo = from > removed ? from - removed : 0;
        if (!unlink_positions(hash, lo, from < tail ? from : tail)) {
            drop_removed_positions(hash, lo, from);
            return;
        }
        keep_below = lo;
    }
    if (from >= tail) return;
    move_positions(hash, keep_below, from, tail, delta);
}

// ---- the handler -------------------------------------------------------------------------------

Value* hash_actions(Value* args, int action) {
    Value* result = series_actions(args, action);
    // These come back from the series handler as block!: they get their own index.
    if (action == A_MAKE || action == A_TO || action == A_COPY) make_hash_index(result);
    return result;
}

// ---- the slot row ------------------------------------------------------------------

extern constinit const TypeSlots hash_slots = {
    .actions = hash_actions,
    .mold = mold_hash,
    .form = form_block,
    .compare = compare_blocks,
    .hash = hash_block,
    .mark = MarkLayout::cells_and_index,
};
