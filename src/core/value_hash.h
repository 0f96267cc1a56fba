// The one value hash behind every hashed lookup: the hash! index and the set
// operations. It agrees with compare_values' equality, with and without case.
// That equality is tolerant in two places, decimals (a few units in the last
// place) and dates (a date without a time equals every time of its day), so
// no single hash can hold every equal pair: a value is filed under one hash,
// and a lookup tries the few hashes an equal value may be filed under.
#pragma once

#include "memory.h"
#include "types/slots.h"

// The hash a value is filed under.
uint32_t hash_value(const Value* v, bool case_sensitive);

// Every hash under which a value equal to the key may be filed; hashes[0] is
// the key's own hash_value. Some may repeat.
struct HashProbes {
    static constexpr uint32_t MOST = 256;
    uint32_t count;
    uint32_t hashes[MOST];
};
void hash_probes(const Value* key, bool case_sensitive, HashProbes* out);

// The hashes the slot rows name (HashFn): each agrees with its datatype's
// compare slot. hash_by_type (slots.h) serves the types whose values are all equal.
uint32_t hash_datatype(HashWalk& walk, const Value* v, int depth);
uint32_t hash_logic(HashWalk& walk, const Value* v, int depth);
uint32_t hash_integer(HashWalk& walk, const Value* v, int depth);
uint32_t hash_decimal(HashWalk& walk, const Value* v, int depth);  // decimal! and money!
uint32_t hash_char(HashWalk& walk, const Value* v, int depth);
uint32_t hash_native(HashWalk& walk, const Value* v, int depth);
uint32_t hash_action(HashWalk& walk, const Value* v, int depth);    // action! and op!
uint32_t hash_function(HashWalk& walk, const Value* v, int depth);  // function! and routine!: the body
uint32_t hash_frame(HashWalk& walk, const Value* v, int depth);     // object! and port!
uint32_t hash_word(HashWalk& walk, const Value* v, int depth);
uint32_t hash_time(HashWalk& walk, const Value* v, int depth);
uint32_t hash_date(HashWalk& walk, const Value* v, int depth);
uint32_t hash_pair(HashWalk& walk, const Value* v, int depth);
uint32_t hash_tuple(HashWalk& walk, const Value* v, int depth);
uint32_t hash_event(HashWalk& walk, const Value* v, int depth);
uint32_t hash_binary(HashWalk& walk, const Value* v, int depth);  // binary! and bitset!: exact bytes
uint32_t hash_image(HashWalk& walk, const Value* v, int depth);
uint32_t hash_string(HashWalk& walk, const Value* v, int depth);  // the string types
uint32_t hash_block(HashWalk& walk, const Value* v, int depth);   // the block types and hash!
