// The interpreter's random generator (see random.h).
#include "core/random.h"
#include "host/os_random.h"

uint32_t random_seed = RANDOM_INITIAL_SEED;

// Answers the old state so that a caller can put it back later.
uint32_t set_random_seed(uint32_t seed) {
    uint32_t previous = random_seed;
    random_seed = seed;
    return previous;
}

uint32_t next_random(bool secure) {
    uint32_t x1 = random_seed * 1103515245u + 12345u;
    uint32_t x2 = x1 * 1103515245u + 12345u;
    random_seed = x2;
    if (secure) {
        uint8_t bytes[4];
        fill_os_random_bytes(bytes, sizeof bytes);
        return (uint32_t)bytes[0] | (uint32_t)bytes[1] << 8 | (uint32_t)bytes[2] << 16 |
               (uint32_t)bytes[3] << 24;
    }
    // The low bits of a linear congruential state repeat soon, so each half of the answer takes
    // the high 16 bits of one step.
    return (x1 & 0xFFFF0000u) | (x2 >> 16);
}

// Zero leaves the state alone. For r = 7, n = 3 gives 2 and n = -3 gives -2.
int32_t random_up_to(int32_t n, bool secure) {
    if (n == 0) return 0;
    uint32_t r = next_random(secure);
    if (n > 0) return (int32_t)(r % (uint32_t)n) + 1;
    uint32_t magnitude = 0u - (uint32_t)n;  // also right for -2147483648
    return (int32_t)(-1 - (int64_t)(r % magnitude));
}
