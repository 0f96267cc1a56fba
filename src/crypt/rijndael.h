// The program's own AES (Rijndael with 128-bit blocks, FIPS-197) behind the
// crypt port's `rijndael` cipher. The tables are computed from the GF(2^8)
// log tables on the first key setup; the key schedule is a plain struct the
// caller owns (and wipes).
#pragma once

#include <cstddef>
#include <cstdint>

struct AesContext {
    uint32_t nk;                 // key length in 32-bit words: 4, 6 or 8
    uint32_t encrypt_keys[60];   // 4 × (Nr + 1) words
    uint32_t decrypt_keys[60];   // the equivalent inverse cipher's round keys
    uint8_t prepared;            // 1 encrypt, 2 decrypt: both here
};
constexpr size_t AES_SCHEDULE_SIZE = 520;
constexpr size_t AES_BLOCK_SIZE = 16;
static_assert(sizeof(AesContext) <= AES_SCHEDULE_SIZE, "the schedule fits its 520 bytes");

// key_length: 16, 24 or 32 bytes.
void aes_set_key(AesContext* context, uint32_t key_length, const uint8_t* key);
void aes_ecb(const uint8_t* input, uint8_t* output, const AesContext* context, bool encrypt);
// Whole blocks; the chaining value ends as the last ciphertext block, so
// successive calls continue one stream. Input and output may be the same.
void aes_cbc(const uint8_t* input, uint8_t* output, int64_t length, const AesContext* context,
             uint8_t* chaining_value, bool encrypt);
uint32_t aes_key_bits(uint32_t requested_bits, bool export_only);
