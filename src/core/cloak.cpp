// encloak / decloak: a light keyed chaining of bytes that keeps stored text
// from being read at a glance. It is obfuscation, not encryption: anyone with
// the key (or this build's default key) undoes it. The default key and the
// start value are build settings (ZAVIL_CLOAK_KEY, ZAVIL_CLOAK_START).
#include "natives.h"

#include <openssl/sha.h>
#include <cstring>

// Actions and natives handled by the same code below keep these slots alike.
ZV_SAME_SLOT(encloak_args, decloak_args, key);
ZV_SAME_SLOT(encloak_args, decloak_args, with);

#ifndef ZAVIL_CLOAK_KEY
#define ZAVIL_CLOAK_KEY "zavil-veil"
#endif
#ifndef ZAVIL_CLOAK_START
#define ZAVIL_CLOAK_START 0x5A
#endif

static const uint8_t default_key[10] = {
    ZAVIL_CLOAK_KEY[0], ZAVIL_CLOAK_KEY[1], ZAVIL_CLOAK_KEY[2], ZAVIL_CLOAK_KEY[3], ZAVIL_CLOAK_KEY[4],
    ZAVIL_CLOAK_KEY[5], ZAVIL_CLOAK_KEY[6], ZAVIL_CLOAK_KEY[7], ZAVIL_CLOAK_KEY[8], ZAVIL_CLOAK_KEY[9]};
static_assert(sizeof(ZAVIL_CLOAK_KEY) - 1 >= 10, "the default cloak key has 10 bytes");

static uint8_t checksum_of_tail(const uint8_t* data, uint32_t n) {
    uint32_t c = ZAVIL_CLOAK_START;
    for (uint32_t i = 1; i < n; ++i) c += data[i];
    return (uint8_t)c;
}

// data key /with
static Value* key_scramble(Value* args, bool decode) {
    Value* data = args;
    uint32_t n = val_length(data);
    if (n == 0) return data;
    uint8_t* bytes = val_bytes_at(data);
    const uint8_t* key = val_bytes_at(args + encloak_args::key);
    uint32_t k = val_length(args + encloak_args::key);
    if (k == 0) { key = default_key; k = sizeof default_key; }
    uint8_t digest[SHA_DIGEST_LENGTH];
    if (!ref(args, encloak_args::with)) {
        uint8_t stretched[20];
        for (uint32_t i = 0; i < 20; ++i) stretched[i] = key[i % k];
        SHA1(stretched, sizeof stretched, digest);
        key = digest;
        k = SHA_DIGEST_LENGTH;
    }
    if (!decode) {
        bytes[0] ^= checksum_of_tail(bytes, n);
        for (uint32_t i = 1; i < n; ++i) bytes[i] ^= key[i % k] ^ bytes[i - 1];
    } else {
        for (uint32_t i = n - 1; i >= 1; --i) bytes[i] ^= key[i % k] ^ bytes[i - 1];
        bytes[0] ^= checksum_of_tail(bytes, n);
    }
    return data;
}

ZV_NATIVE(encloak) { (void)position; return key_scramble(args, false); }
ZV_NATIVE(decloak) { (void)position; return key_scramble(args, true); }
