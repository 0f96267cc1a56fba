// The one value hash behind every hashed lookup: the hash! index and the set
// operations. It agrees with compare_values' equality, with and without case.
// That equality is tolerant in two places, decimals (a few units in the last
// place) and dates (a date without a time equals every time of its day), so
// no single hash can hold every equal pair: a value is filed under one hash,
// and a lookup tries the few hashes an equal value may be filed under.
#pragma once

#include "memory.h"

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
