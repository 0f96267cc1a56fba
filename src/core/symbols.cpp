// The symbol table: interning with a case-folded CRC-24 and double hashing.
// Only the first spelling of a word (and each alias) takes a hash slot; case
// variants hang off its alias chain.
#include "symbols.h"
#include "error.h"

#include <cstdlib>
#include <cstring>

// Gives each word spelling an integer id that indexes both its record in symbol_block and its
// entry in global_slot_table, so the two blocks must grow in step. intern_word probes hash_array
// for the spelling, follows the variant chain on a case-only match, and calls new_symbol when
// nothing fits. alias_word joins a separate word to another by giving it that word's canonical id.
// init_symbol_table has to run before any of this.
Series* symbol_block = nullptr;
Series* global_slot_table = nullptr;
// Holds symbol ids, with 0 marking a free slot.
static Series* hash_array = nullptr;
static uint32_t crc24_table[256];
static int prime_position = 0;
// Counts taken slots, not symbols: case variants add nothing to it.
static uint32_t hashed_count = 0;
// With a prime size, any step from 1 to size - 1 visits every slot before repeating.
static const uint32_t primes[] = {1021, 2039, 4093, 8191, 16381, 32749, 65521, 131071, 262139, 524287, 999983};
static constexpr int PRIME_COUNT = sizeof primes / sizeof primes[0];

static constexpr uint8_t build_case_entry(int b) {
    if (b >= 'A' && b <= 'Z') return (uint8_t)(b + 32);
    // 0xD7 lies inside the range of capitals but is the multiplication sign, so it maps to itself.
    if (b >= 0xC0 && b <= 0xDE && b != 0xD7) return (uint8_t)(b + 32);
    if (b == 0x8A || b == 0x8D || b == 0x8E) return (uint8_t)(b + 0x10);
    if (b == 0x9F) return 0xFF;
    return (uint8_t)b;
}
struct CaseMap { uint8_t m[256]; };
static constexpr CaseMap make_case_map() {
    CaseMap c{};
    for (int i = 0; i < 256; ++i) c.m[i] = build_case_entry(i);
    return c;
}
static constexpr CaseMap case_map = make_case_map();
// The macros spell out 256 constant initializers, so the table is ready before any start-up code
// runs.
const uint8_t word_case_map[256] = {
#define R(i) case_map.m[i]
#define R8(i) R(i), R(i + 1), R(i + 2), R(i + 3), R(i + 4), R(i + 5), R(i + 6), R(i + 7)
#define R64(i) R8(i), R8(i + 8), R8(i + 16), R8(i + 24), R8(i + 32), R8(i + 40), R8(i + 48), R8(i + 56)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R8
#undef R
};

static void build_crc24_table() {
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t crc = i << 16;
        for (int k = 0; k < 8; ++k) {
            crc <<= 1;
            if (crc & 0x1000000) crc ^= 0x864CFB;
        }
        // The xor leaves bits above 23 standing. They only move further up, past the bit 24 test,
        // and this mask drops them.
        crc24_table[i] = crc & 0xFFFFFF;
    }
}

uint32_t compute_crc24(const uint8_t* b, uint32_t n) {
    // The seed is the length plus the first byte, so "a" starts from 1 + 97 = 98.
    uint32_t h = n + (n ? b[0] : 0);
    for (uint32_t i = 0; i < n; ++i) h = ((h & 0xFFFF) << 8) ^ crc24_table[((h >> 16) ^ b[i]) & 0xFF];
    return h;
}

// Folds with the same map as compare_spelling. If they differed, "Foo" and "foo" could start at
// different slots and become unrelated words.
uint32_t hash_word_spelling(const uint8_t* b, uint32_t n) {
    uint32_t h = n + (n ? word_case_map[b[0]] : 0);
    for (uint32_t i = 0; i < n; ++i) h = ((h & 0xFFFF) << 8) ^ crc24_table[((h >> 16) ^ word_case_map[b[i]]) & 0xFF];
    return h;
}

// Returns 2 for identical bytes, 1 for a difference in case only, 0 otherwise: "Foo" against "foo"
// gives 1.
int compare_spelling(Series* name, const uint8_t* text, uint32_t n) {
    if (name->tail != n) return 0;
    const uint8_t* s = ser_bytes(name);
    int result = 2;
    for (uint32_t i = 0; i < n; ++i) {
        if (s[i] == text[i]) continue;
        if (word_case_map[s[i]] != word_case_map[text[i]]) return 0;
        result = 1;
    }
    return result;
}

static uint32_t* hash_slots() { return reinterpret_cast<uint32_t*>(ser_data(hash_array)); }

uint8_t* symbol_op_flags = nullptr;
static uint32_t op_flags_capacity = 0;
// The range starts empty, so no symbol counts as an operator until mark_operator_symbols sets it.
static uint32_t op_first = 1, op_last = 0;

static void set_op_flag(uint32_t id, bool on) {
    if (id >= op_flags_capacity) {
        uint32_t cap = op_flags_capacity ? op_flags_capacity * 2 : 4096;
        while (cap <= id) cap *= 2;
        // The old array stays in use until the new one is known to exist. Its added part is zeroed
        // so ids not yet flagged read as false.
        uint8_t* grown = static_cast<uint8_t*>(std::realloc(symbol_op_flags, cap));
        if (!grown) raise_error_0(ERR_NO_MEMORY);
        std::memset(grown + op_flags_capacity, 0, cap - op_flags_capacity);
        symbol_op_flags = grown;
        op_flags_capacity = cap;
    }
    symbol_op_flags[id] = on;
}

void mark_operator_symbols(uint32_t first, uint32_t last) {
    op_first = first;
    op_last = last;
    // Existing symbols were flagged under the old range and need a second pass; later ones are
    // flagged by new_symbol. Testing the canonical id covers variants and aliases too.
    for (uint32_t id = 1; id < symbol_block->tail; ++id) {
        uint32_t c = symbol_canon(id);
        set_op_flag(id, c >= first && c <= last);
    }
}

// A canon of 0 makes the symbol its own canonical word. The id is the tail before the append, so
// nothing may append to symbol_block in between.
static uint32_t new_symbol(const uint8_t* text, uint32_t n, uint32_t canon) {
    uint32_t id = symbol_block->tail;
    uint32_t c = canon ? canon : id;
    set_op_flag(id, c >= op_first && c <= op_last);
    Series* name = make_string(text, n);
    Value* rec = append_none_cell(symbol_block);
    set_symbol_record(rec, canon ? canon : id, ser_handle(name));
    Value* slot = append_none_cell(global_slot_table);
    // -1 means the word has no global slot yet, which alias_word relies on.
    set_integer(slot, -1);
    return id;
}

static void insert_hashed(uint32_t* slots, uint32_t size, uint32_t id) {
    Series* name = symbol_name(id);
    uint32_t h = hash_word_spelling(ser_bytes(name), name->tail);
    uint32_t step = (h & 0xFFFF) % size;
    if (!step) step = 1;
    // Slot and step must be computed exactly as in intern_word. With h = 0x012345 and size 1021
    // the slot is 74496 % 1021 = 984 and the step 9029 % 1021 = 861, so the next probe is 1845 -
    // 1021 = 824.
    uint32_t slot = (h & 0xFFFF00) % size;
    while (slots[slot]) { slot += step; if (slot >= size) slot -= size; }
    slots[slot] = id;
}

// Past the last table size no new spelling can take a slot; words that
// exist still resolve, and only a new one is refused.
[[noreturn]] static void raise_symbols_full() {
    Value limit;
    set_string_value(&limit, "symbols", 7);
    raise_error_1(ERR_LIMIT_HIT, &limit);
}

// At the first size the limit is 510, so the 511th taken slot triggers growth. The free half is
// what ends a probe for an unknown word.
static bool hash_table_full() { return hashed_count > primes[prime_position] / 2; }

static void grow_hash_table() {
    uint32_t old_size = primes[prime_position];
    // The caller must have checked that a larger size remains.
    uint32_t size = primes[++prime_position];
    GcDisableScope nogc;
    Series* fresh = make_series(size, 4, false);
    clear_series_data(fresh);
    uint32_t* old_slots = hash_slots();
    uint32_t* slots = reinterpret_cast<uint32_t*>(ser_data(fresh));
    for (uint32_t i = 0; i < old_size; ++i)
        if (old_slots[i]) insert_hashed(slots, size, old_slots[i]);
    // Swapping the contents keeps the header that was registered as a root, while the old storage
    // leaves with fresh.
    Series tmp = *hash_array; *hash_array = *fresh; *fresh = tmp;
    free_series(fresh);
}

uint32_t intern_word(const char* ctext, uint32_t n) {
    const uint8_t* text = reinterpret_cast<const uint8_t*>(ctext);
    // A length of 0 means NUL-terminated text, so counted text needs at least one byte.
    if (n == 0) n = (uint32_t)std::strlen(ctext);
    // Growth has to come before the slot is computed, since the size decides every position.
    if (hash_table_full() && prime_position + 1 < PRIME_COUNT) grow_hash_table();
    uint32_t size = primes[prime_position];
    uint32_t h = hash_word_spelling(text, n);
    uint32_t step = (h & 0xFFFF) % size;
    if (!step) step = 1;
    uint32_t slot = (h & 0xFFFF00) % size;
    uint32_t* slots = hash_slots();
    while (uint32_t id = slots[slot]) {
        int same = compare_spelling(symbol_name(id), text, n);
        if (same == 2) return id;
        if (same == 1) {
            // Walk the case-variant chain of this spelling.
            uint32_t member = id, last = id;
            bool left_chain = false;
            while (member) {
                int m = compare_spelling(symbol_name(member), text, n);
                if (m == 2) return member;
                if (m == 0) { left_chain = true; break; }  // an alias: not our word
                last = member;
                member = symbol_record_next_variant(symbol_record(member));
            }
            if (!left_chain) {
                uint32_t nid = new_symbol(text, n, symbol_canon(last));
                // The record is looked up after new_symbol, whose append may move the block's
                // cells.
                set_symbol_record_next_variant(symbol_record(last), nid);
                return nid;
            }
        }
        slot += step;
        if (slot >= size) slot -= size;
        slots = hash_slots();
    }
    if (hash_table_full()) raise_symbols_full();
    uint32_t id = new_symbol(text, n, 0);
    hash_slots()[slot] = id;
    hashed_count++;
    return id;
}

uint32_t alias_word(uint32_t canon, const char* text, uint32_t n) {
    uint32_t id = intern_word(text, n);
    // Refuses with 0 a word that already belongs to another or has a global slot, as its uses
    // already rest on its current identity.
    if (symbol_canon(id) != id || symbol_global_slot(id) >= 0) return 0;
    set_symbol_record_canon(symbol_record(id), canon);
    set_op_flag(id, canon >= op_first && canon <= op_last);
    uint32_t last = canon;
    while (uint32_t next = symbol_record_next_variant(symbol_record(last))) last = next;
    // If the word is already the end of the chain, as when aliased to itself, linking it would
    // make the chain endless.
    if (last != id) set_symbol_record_next_variant(symbol_record(last), id);
    return id;
}

uint32_t count_symbols() { return symbol_block->tail - 1; }

void init_word_cell(Value* cell, uint32_t id, uint8_t type) {
    init_value(cell, type);
    cell->flags = VF_UNBOUND;
    set_val_word_sym(cell, id);
}

void init_frame_key_cell(Value* cell, const Value* word) {
    set_frame_key(cell, T_WORD, val_word_sym(word), val_word_canon(word));
}

void append_word_to_block(Series* block, uint32_t id) { init_word_cell(append_none_cell(block), id); }

// Returns the position counted from 1, or 0 if absent; stop_index counts from 0. In a list of 5, 9
// and the end mark, 9 gives 2 and 1, while 7 gives 0 and 2.
int find_id_in_list(const uint32_t* list, uint32_t id, int* stop_index) {
    int i = 0;
    for (; list[i] != ID_LIST_END; ++i)
        if (list[i] == id) { if (stop_index) *stop_index = i; return i + 1; }
    if (stop_index) *stop_index = i;
    return 0;
}

int find_word_in_id_list(const uint32_t* list, const Value* word, int first, int last, int fallback) {
    uint32_t canon = val_word_canon(word);
    // A last of 0 searches from entry 1 to the end mark and ignores fallback. Otherwise the range
    // is inclusive: with first 3 and last 6, a match at 5 returns 2.
    if (last == 0) {
        for (int i = 1; list[i] != ID_LIST_END; ++i)
            if (list[i] == canon) return i - first;
        return -1;
    }
    for (int i = first; i <= last; ++i)
        if (list[i] == canon) return i - first;
    return fallback;
}

// Compares the exact symbol, so unlike the search above a case variant does not match.
bool word_has_id(const uint32_t* list, const Value* word, int index) { return list[index] == val_word_sym(word); }

void init_symbol_table() {
    build_crc24_table();
    op_first = 1;
    op_last = 0;
    // Makes sure the flag array exists, since symbol_is_op_word reads it without a null test.
    set_op_flag(0, false);
    prime_position = 0;
    hashed_count = 0;
    hash_array = make_series(primes[0], 4, false);
    clear_series_data(hash_array);
    add_root_block(hash_array);  // width-4 table: the collector flags it without walking
    symbol_block = make_block(nullptr, 127);
    global_slot_table = make_block(nullptr, 127);
    set_none(ser_cell(symbol_block, 0));
    set_none(ser_cell(global_slot_table, 0));
    // Real ids start at 1, which leaves 0 to mean a free slot, the end of a chain or no canonical
    // word.
    symbol_block->tail = global_slot_table->tail = 1;
    set_end(ser_tail_cell(symbol_block));
    set_end(ser_tail_cell(global_slot_table));
    add_root_block(symbol_block);
    add_root_block(global_slot_table);
}
