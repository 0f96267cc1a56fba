// The value hash of hash! indexes and set operations (see value_hash.h) and
// the per-datatype hashes the slot rows name. Each mirrors its datatype's
// compare slot: whatever that ignores (letter case without /case, trailing
// zero parts, time zones, the exact bits of a decimal) the hash must ignore
// too, or equal values are missed.
#include "core/value_hash.h"
#include "core/compare.h"
#include "core/datetime.h"
#include "core/symbols.h"
#include "core/types/slots.h"

#include <cstring>

struct HashWalk {
    bool case_sensitive;
    uint32_t alternates;  // in: bit j files tolerant number j under its neighbouring cell
    uint32_t edges;       // out: bit j set when tolerant number j lies near its cell's edge
    uint32_t numbers;     // tolerant numbers met so far
};

namespace {

uint32_t rotate_left(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

uint32_t mix(uint32_t h, uint32_t k) {
    k *= 0xCC9E2D51u;
    k = rotate_left(k, 15);
    k *= 0x1B873593u;
    h ^= k;
    return rotate_left(h, 13) * 5 + 0xE6546B64u;
}

uint32_t mix64(uint32_t h, uint64_t k) { return mix(mix(h, (uint32_t)k), (uint32_t)(k >> 32)); }

// The final avalanche, so that the low bits a bucket index keeps depend on every input bit.
uint32_t finish(uint32_t h) {
    h ^= h >> 16;
    h *= 0x85EBCA6Bu;
    h ^= h >> 13;
    h *= 0xC2B2AE35u;
    return h ^ (h >> 16);
}

uint32_t hash_bytes(const uint8_t* p, uint32_t n, bool fold) {
    uint32_t h = 2166136261u;
    if (fold) {
        for (uint32_t i = 0; i < n; ++i) h = (h ^ fold_byte(p[i])) * 16777619u;
    } else {
        for (uint32_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
    }
    return mix(h, n);
}

// ---- decimals ------------------------------------------------------------------------------
// Equal decimals lie at most a few bit patterns apart, so decimals are filed
// under a grid of cells of CELL consecutive patterns in value order. Two equal
// decimals share a cell unless one lies within EDGE patterns of a cell's edge,
// and only then does a lookup also try the neighbouring cell. The grid is
// shifted by half a cell, so whole numbers (which end in many zero bits) sit
// in the middle of their cells and never need a second look.
constexpr int CELL_BITS = 12;
constexpr uint64_t CELL = 1ull << CELL_BITS;
constexpr uint64_t EDGE = 16;  // decimal_nearly_equal reaches 8 patterns at most

// The bit pattern as an unsigned number in the order of the values (-0.0 and 0.0 are neighbours).
uint64_t ordered_bits(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    return (bits >> 63) ? ~bits : bits | (1ull << 63);
}

struct GridCell {
    uint64_t cell;
    int edge;  // -1 or +1 when an equal decimal may lie in the cell below or above, else 0
};

GridCell grid_cell(double d) {
    uint64_t u = ordered_bits(d) + CELL / 2;
    uint64_t offset = u & (CELL - 1);
    return {u >> CELL_BITS, offset < EDGE ? -1 : (offset >= CELL - EDGE ? 1 : 0)};
}

// Only the first few decimals of a value hash by their cell, so that a key
// has at most 2^CONTENT_NUMBERS hashes to try; later ones hash by kind only.
constexpr uint32_t CONTENT_NUMBERS = 8;
static_assert(HashProbes::MOST == 1u << CONTENT_NUMBERS);

// Nested blocks deeper than this hash by their length alone (cycles end here).
constexpr int DEPTH_LIMIT = 3;

uint32_t tolerant_number_hash(HashWalk& w, double d) {
    uint32_t j = w.numbers++;
    if (j >= CONTENT_NUMBERS) return 0;
    GridCell g = grid_cell(d);
    if (g.edge) {
        w.edges |= 1u << j;
        if ((w.alternates >> j) & 1) g.cell += (uint64_t)(int64_t)g.edge;
    }
    return mix64(0, g.cell);
}

// ---- dates ---------------------------------------------------------------------------------

struct UtcDate {
    int64_t day;
    int64_t hour;  // of the UTC day, or -1 without a time
};

UtcDate utc_date(const Value* date) {
    uint32_t packed = val_date_packed(date);
    int64_t day = date_day_number(packed);
    if (val_date_secs(date) == DATE_NO_TIME) return {day, -1};
    int64_t t = (int64_t)val_date_secs(date) - (int64_t)date_zone(packed) * SECONDS_PER_ZONE_UNIT;
    int64_t shift = t >= 0 ? t / SECONDS_PER_DAY : -((-t + SECONDS_PER_DAY - 1) / SECONDS_PER_DAY);
    return {day + shift, (t - shift * SECONDS_PER_DAY) / SECONDS_PER_HOUR};
}

// A date without a time equals every time of its UTC day. A date is filed
// under its day and hour (24 for no time); an untimed key tries all 25, a
// timed one its own and "no time". Inside blocks dates hash by day only.
uint32_t date_hash(int64_t day, int64_t hour) { return mix(mix64(0, (uint64_t)day), (uint32_t)hour); }
constexpr int64_t NO_HOUR = 24;

}  // namespace

// ---- the hashes the rows name -----------------------------------------------------------

uint32_t hash_by_type(HashWalk&, const Value*, int) { return 0; }
uint32_t hash_datatype(HashWalk&, const Value* v, int) { return val_datatype(v); }
uint32_t hash_logic(HashWalk&, const Value* v, int) { return val_logic(v); }
// At the top an integer equals only the same integer; inside a block it may equal a decimal.
uint32_t hash_integer(HashWalk& w, const Value* v, int depth) {
    return depth ? tolerant_number_hash(w, (double)val_int(v)) : (uint32_t)val_int(v);
}
uint32_t hash_decimal(HashWalk& w, const Value* v, int) { return tolerant_number_hash(w, val_decimal(v)); }
uint32_t hash_char(HashWalk& w, const Value* v, int) {
    uint32_t c = val_char(v);
    return !w.case_sensitive && c < 256 ? fold_byte((uint8_t)c) : c;
}
uint32_t hash_native(HashWalk&, const Value* v, int) { return val_native_index(v); }
uint32_t hash_action(HashWalk&, const Value* v, int) { return val_action_num(v); }
uint32_t hash_function(HashWalk&, const Value* v, int) { return val_func_body(v); }
uint32_t hash_frame(HashWalk&, const Value* v, int) { return val_object_frame(v); }
// Exact spellings have one symbol each; without case, equal words share the canonical symbol.
uint32_t hash_word(HashWalk& w, const Value* v, int) { return w.case_sensitive ? val_word_sym(v) : val_word_canon(v); }
uint32_t hash_time(HashWalk&, const Value* v, int) { return mix((uint32_t)val_time_secs(v), (uint32_t)val_time_nanos(v)); }
uint32_t hash_date(HashWalk&, const Value* v, int depth) {
    UtcDate d = utc_date(v);
    return depth ? mix64(0, (uint64_t)d.day) : date_hash(d.day, d.hour < 0 ? NO_HOUR : d.hour);
}
uint32_t hash_pair(HashWalk&, const Value* v, int) { return mix((uint32_t)val_pair_x(v), (uint32_t)val_pair_y(v)); }
uint32_t hash_tuple(HashWalk&, const Value* v, int) {
    int n = val_tuple_len(v);
    while (n > 0 && val_tuple(v)[n - 1] == 0) --n;  // 1.2 equals 1.2.0
    return hash_bytes(val_tuple(v), (uint32_t)n, false);
}
uint32_t hash_event(HashWalk&, const Value* v, int) {
    Value copy = *v;
    return hash_bytes(event_bytes(&copy), 12, false);
}
uint32_t hash_binary(HashWalk&, const Value* v, int) { return hash_bytes(val_bytes_at(v), val_length(v), false); }
uint32_t hash_image(HashWalk&, const Value* v, int) {
    return hash_bytes(ser_data(val_series(v)) + (size_t)val_index(v) * 4, val_length(v) * 4, false);
}
uint32_t hash_string(HashWalk& w, const Value* v, int) {
    return hash_bytes(val_bytes_at(v), val_length(v), !w.case_sensitive);
}

static uint32_t walk_hash(HashWalk& w, const Value* v, int depth) { return type_slots[val_type(v)].hash(w, v, depth); }

// Inside a block integer! and decimal! compare by value, so they hash alike there.
static uint32_t nested_type_class(uint8_t type) { return is_number_type(type) ? (uint32_t)T_INTEGER : type; }

uint32_t hash_block(HashWalk& w, const Value* v, int depth) {
    uint32_t n = val_length(v);
    uint32_t h = n;
    if (depth >= DEPTH_LIMIT) return h;
    const Value* cell = val_block_at(v);
    for (uint32_t i = 0; i < n; ++i, ++cell)
        h = mix(mix(h, nested_type_class(val_type(cell))), walk_hash(w, cell, depth + 1));
    return h;
}

// ---- the entry points ------------------------------------------------------------------

static uint32_t top_hash(HashWalk& w, const Value* v) { return finish(mix(val_type(v), walk_hash(w, v, 0))); }

uint32_t hash_value(const Value* v, bool case_sensitive) {
    HashWalk w{case_sensitive, 0, 0, 0};
    return top_hash(w, v);
}

void hash_probes(const Value* key, bool case_sensitive, HashProbes* out) {
    HashWalk w{case_sensitive, 0, 0, 0};
    out->hashes[0] = top_hash(w, key);
    out->count = 1;
    if (val_type(key) == T_DATE) {
        UtcDate d = utc_date(key);
        auto add_hour = [&](int64_t hour) { out->hashes[out->count++] = finish(mix(T_DATE, date_hash(d.day, hour))); };
        if (d.hour >= 0) add_hour(NO_HOUR);
        else
            for (int64_t hour = 0; hour < NO_HOUR; ++hour) add_hour(hour);
        return;
    }
    // Every other choice of cells for the decimals that lie near an edge.
    for (uint32_t choice = w.edges; choice; choice = (choice - 1) & w.edges) {
        HashWalk alternate{case_sensitive, choice, 0, 0};
        out->hashes[out->count++] = top_hash(alternate, key);
    }
}
