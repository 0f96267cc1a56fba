// The interpreter's random generator: one 32-bit linear congruential state
// shared by every `random` action. The secure form draws its answer from the
// operating system's random source and still advances the state, so a seeded
// sequence does not depend on secure draws in between.
#pragma once

#include <cstdint>

// The state before any script seeds it; `random/seed false` restores it.
constexpr uint32_t RANDOM_INITIAL_SEED = 1;

extern uint32_t random_seed;

// Sets the state; answers the previous one.
uint32_t set_random_seed(uint32_t seed);
inline void reset_random_seed() { random_seed = RANDOM_INITIAL_SEED; }

// An unsigned 32-bit random number.
uint32_t next_random(bool secure);

// 1 ... n for n > 0, 0 for n = 0, n ... -1 for n < 0.
int32_t random_up_to(int32_t n, bool secure);
