// MD4 as RFC 1320 gives it. The library's MD4 sits in its legacy provider;
// this one is the program's own so that the checksum port's md4 never
// depends on it.
#include "crypt/digests.h"
#include "crypt/library.h"

#include <cstring>

namespace {

// Needs n from 1 to 31, as a shift by 32 would be undefined; the tables in transform stay within 3
// to 19.
uint32_t rotate_left(uint32_t x, int n) { return x << n | x >> (32 - n); }
// Each bit of x picks the bit of y where it is 1 and of z where it is 0.
uint32_t f(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
// Each result bit is the majority of the three input bits.
uint32_t g(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (x & z) | (y & z); }
uint32_t h(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }

void transform(uint32_t state[4], const uint8_t block[64]) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = (uint32_t)block[4 * i] | (uint32_t)block[4 * i + 1] << 8 | (uint32_t)block[4 * i + 2] << 16 |
               (uint32_t)block[4 * i + 3] << 24;
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    static const int r1[4] = {3, 7, 11, 19}, r2[4] = {3, 5, 9, 13}, r3[4] = {3, 9, 11, 15};
    static const int order3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    for (int i = 0; i < 16; ++i) {
        // The new word goes into b and the others move along one place, so after four steps each
        // word has been replaced once.
        uint32_t t = rotate_left(a + f(b, c, d) + x[i], r1[i % 4]);
        a = d; d = c; c = b; b = t;
    }
    for (int i = 0; i < 16; ++i) {
        // Reads the words by columns of a 4 by 4 table: 0, 4, 8, 12, then 1, 5, 9, 13 and so on.
        int k = (i % 4) * 4 + i / 4;
        uint32_t t = rotate_left(a + g(b, c, d) + x[k] + 0x5A827999u, r2[i % 4]);
        a = d; d = c; c = b; b = t;
    }
    for (int i = 0; i < 16; ++i) {
        uint32_t t = rotate_left(a + h(b, c, d) + x[order3[i]] + 0x6ED9EBA1u, r3[i % 4]);
        a = d; d = c; c = b; b = t;
    }
    state[0] += a; state[1] += b; state[2] += c; state[3] += d;
    wipe_secret(x, sizeof x);
}

}  // namespace

void md4_init(Md4Context* c) {
    std::memset(c, 0, sizeof *c);
    c->state[0] = 0x67452301u;
    c->state[1] = 0xEFCDAB89u;
    c->state[2] = 0x98BADCFEu;
    c->state[3] = 0x10325476u;
}

void md4_update(Md4Context* c, const uint8_t* data, size_t length) {
    // The bit count also gives the buffer fill: 480 bits are 60 waiting bytes. It must be read
    // before the count is advanced.
    size_t used = (c->count[0] >> 3) & 63;
    uint64_t bits = ((uint64_t)c->count[1] << 32 | c->count[0]) + ((uint64_t)length << 3);
    c->count[0] = (uint32_t)bits;
    c->count[1] = (uint32_t)(bits >> 32);
    size_t at = 0;
    // With 60 bytes waiting and 10 arriving, 4 complete the buffer, which is transformed, and the
    // last 6 start it anew. If the buffer is not filled, everything goes to the tail copy below.
    if (used && used + length >= 64) {
        at = 64 - used;
        std::memcpy(c->buffer + used, data, at);
        transform(c->state, c->buffer);
        used = 0;
    }
    if (used == 0)
        for (; at + 64 <= length; at += 64) transform(c->state, data + at);
    if (at < length) std::memcpy(c->buffer + used, data + at, length - at);
}

void md4_final(uint8_t* output, Md4Context* c) {
    uint8_t length_bytes[8];
    // The length is saved before padding, since the md4_update calls below advance the count too.
    for (int i = 0; i < 4; ++i) {
        length_bytes[i] = (uint8_t)(c->count[0] >> (8 * i));
        length_bytes[4 + i] = (uint8_t)(c->count[1] >> (8 * i));
    }
    size_t used = (c->count[0] >> 3) & 63;
    static const uint8_t padding[64] = {0x80};
    // Pads to 56 bytes modulo 64, leaving room for the 8 length bytes: 3 waiting bytes take 53
    // more, while 60 take another 60 and run into a second block.
    md4_update(c, padding, used < 56 ? 56 - used : 120 - used);
    md4_update(c, length_bytes, 8);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) output[4 * i + j] = (uint8_t)(c->state[i] >> (8 * j));
    wipe_secret(c, sizeof *c);
}

void md4_digest(const uint8_t* data, size_t length, uint8_t* output) {
    Md4Context c;
    md4_init(&c);
    md4_update(&c, data, length);
    // md4_final also wipes c, so no message bytes stay in this frame.
    md4_final(output, &c);
}
