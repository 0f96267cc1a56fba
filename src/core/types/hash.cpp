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

#include <cstring>
#include <vector>

namespace {

constexpr uint32_t NO_ENTRY = 0xFFFFFFFF;  // an empty bucket head, the end of a chain
constexpr uint32_t FIRST_BUCKET_COUNT = 256;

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

Series* index_series(const Value* hash) { return ser(val_series_aux(hash)); }
uint32_t next_free_entry(const Value* hash) { return hash_entries(hash)[0].link; }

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
        en[bucket] = {NO_ENTRY, position};
        return;
    }
    if (entry == 0) {
        entry = take_chain_entry(hash);
        en = hash_entries(hash);
    }
    en[entry] = {en[bucket].link, position};
    en[bucket].link = entry;
}

// Fills a freed chain entry with the last used one, so the used chain entries
// stay one run. True when the last entry's predecessor cannot be found (its
// value changed behind the index): the caller then rebuilds.
bool compact_chain_entry(Value* hash, uint32_t freed) {
    HashEntry* en = hash_entries(hash);
    uint32_t last = en[0].link - 1;
    if (last != freed) {
        uint32_t position = en[last].position;
        if (position >= val_tail(hash)) return true;
        uint32_t p = hash_value_bucket(ser_cell(val_series(hash), position), en[0].position);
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
void drop_removed_positions(Value* hash, uint32_t lo, uint32_t hi) {
    HashEntry* en = hash_entries(hash);
    uint32_t n = en[0].position;
    uint32_t removed = hi - lo;
    std::vector<HashEntry> chain;
    chain.reserve(en[0].link - (n + 1));
    for (uint32_t b = 1; b <= n; ++b) {
        HashEntry head = en[b];
        if (head.position == NO_ENTRY) continue;
        en[b] = {NO_ENTRY, NO_ENTRY};
        uint32_t previous = 0;  // the entry whose link the next survivor goes into (0: none yet)
        auto keep = [&](uint32_t p) {
            if (p >= lo && p < hi) return;
            if (p >= hi) p -= removed;
            if (previous == 0) {
                en[b].position = p;
                previous = b;
                return;
            }
            uint32_t number = n + 1 + (uint32_t)chain.size();
            chain.push_back({NO_ENTRY, p});
            if (previous == b) en[b].link = number;
            else chain[previous - (n + 1)].link = number;
            previous = number;
        };
        keep(head.position);
        for (uint32_t e = head.link; e != NO_ENTRY; e = en[e].link) keep(en[e].position);
    }
    if (!chain.empty()) std::memcpy(en + n + 1, chain.data(), chain.size() * sizeof(HashEntry));
    en[0].link = n + 1 + (uint32_t)chain.size();
}

bool types_alike(uint8_t a, uint8_t b) { return a == b || (is_number_type(a) && is_number_type(b)); }

}  // namespace

// ---- hashing ------------------------------------------------------------------------------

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

uint32_t hash_value_bucket(const Value* v, uint32_t n) {
    uint32_t h;
    uint8_t type = val_type(v);
    switch (type) {
    case T_OBJECT:
        h = val_object_frame(v) / 16;
        break;
    case T_WORD: case T_SET_WORD: case T_GET_WORD: case T_LIT_WORD: case T_REFINEMENT: {
        uint32_t canon = symbol_canon(val_word_sym(v));
        h = hash_bytes_folded(reinterpret_cast<const uint8_t*>(symbol_text(canon)), symbol_length(canon));
        break;
    }
    case T_LOGIC:
        h = val_logic(v) ? n / 5 : (uint32_t)(2 * (uint64_t)n / 5);
        break;
    case T_INTEGER:
        h = (uint32_t)val_int(v);
        break;
    case T_CHAR: {
        // Folded like text, since chars compare without letter case.
        uint32_t c = val_char(v);
        h = c < 256 ? fold_byte((uint8_t)c) : c;
        break;
    }
    case T_DECIMAL: case T_MONEY: {
        uint64_t bits;
        double d = val_decimal(v);
        std::memcpy(&bits, &d, 8);
        h = (uint32_t)bits;
        break;
    }
    case T_TIME:
        h = (uint32_t)val_time_nanos(v) ^ (uint32_t)val_time_secs(v);
        break;
    case T_PAIR:
        h = (uint32_t)val_pair_y(v) ^ (uint32_t)val_pair_x(v);
        break;
    case T_DATE:
        h = val_date_packed(v) ^ val_date_secs(v);
        break;
    case T_TUPLE:
        h = hash_bytes_folded(val_tuple(v), (uint32_t)val_tuple_len(v));
        break;
    case T_STRING: case T_ISSUE: case T_BINARY: case T_FILE: case T_EMAIL: case T_URL: case T_TAG:
    case T_IMAGE: {
        uint32_t length = val_length(v);
        h = hash_bytes_folded(length ? ser_unit(val_series(v), val_index(v)) : nullptr, length);
        break;
    }
    default:
        h = (n / 5) * 3;
        break;
    }
    return (h & (n - 1)) + 1;
}

// ---- the index -------------------------------------------------------------------------------

void make_hash_index(Value* block) {
    GcDisableScope nogc;
    uint32_t n = pick_hash_bucket_count(val_tail(block));
    Series* ix = make_series((uint64_t)n + 1, sizeof(HashEntry), false);
    ix->tail = n + 1;
    set_val_type(block, T_HASH);
    set_val_series_aux(block, ser_handle(ix));
    rebuild_hash_index(block, n);
}

void rebuild_hash_index(Value* hash, uint32_t n) {
    HashEntry* en = hash_entries(hash);
    if (n == 0) n = en[0].position;
    if (index_series(hash)->tail < (uint64_t)n + 1) fatal_error(414);
    for (uint32_t b = 1; b <= n; ++b) en[b] = {NO_ENTRY, NO_ENTRY};
    en[0] = {n + 1, n};
    Series* block = val_series(hash);
    for (uint32_t i = 0; i < block->tail; ++i) file_position(hash, hash_value_bucket(ser_cell(block, i), n), i, 0);
}

bool grow_hash_buckets(Value* hash) {
    uint32_t length = val_tail(hash);
    if (length / 2 < hash_bucket_count(hash)) return false;
    uint32_t n = pick_hash_bucket_count(length);
    Series* ix = index_series(hash);
    if (ix->tail < (uint64_t)n + 1) grow_hash_index_series(hash, n + 1 - ix->tail);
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
    uint32_t freed = 0;
    if (en[b].position == position) {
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
        while (e != NO_ENTRY && en[e].position != position && steps--) {
            previous = e;
            e = en[e].link;
        }
        if (e == NO_ENTRY || en[e].position != position) return true;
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
    uint8_t type = val_type(targets);
    bool found = false;
    uint32_t best = none;
    uint32_t steps = en[0].link;
    uint32_t b = hash_value_bucket(targets, en[0].position);
    if (en[b].position == NO_ENTRY) return none;
    for (uint32_t e = b; e != NO_ENTRY && steps--; e = en[e].link) {
        uint32_t p = en[e].position;
        if (p < start || p > last || (p - start) % skip) continue;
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
    return best;
}

void shift_hash_positions(Value* hash, uint32_t from, int32_t delta) {
    HashEntry* en = hash_entries(hash);
    uint32_t used = en[0].link;
    if (delta < 0) {
        // The caller is removing the positions from + delta ... from - 1: their
        // entries go, so that removals leave no dead entries behind.
        uint32_t removed = (uint32_t)-(int64_t)delta;
        uint32_t lo = from > removed ? from - removed : 0;
        for (uint32_t e = 1; e < used; ++e) {
            uint32_t p = en[e].position;
            if (p != NO_ENTRY && p >= lo && p < from) {
                drop_removed_positions(hash, lo, from);
                return;
            }
        }
    }
    if (from >= val_tail(hash)) return;
    for (uint32_t e = 1; e < used; ++e) {
        uint32_t p = en[e].position;
        if (p != NO_ENTRY && p >= from) en[e].position = p + (uint32_t)delta;
    }
}

// ---- the handler -------------------------------------------------------------------------------

Value* hash_actions(Value* args, int action) {
    Value* result = series_actions(args, action);
    // These come back from the series handler as block!: they get their own index.
    if (action == A_MAKE || action == A_TO || action == A_COPY) make_hash_index(result);
    return result;
}
