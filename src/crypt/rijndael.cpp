// AES as FIPS-197 specifies it, with four 256-entry word tables per direction
// so that each round is one lookup per state byte. Words hold four
// consecutive bytes, the first byte in the high bits.
#include "crypt/rijndael.h"

#include <cstring>

namespace {

uint8_t sbox[256], inverse_sbox[256];
uint32_t te[4][256], td[4][256];
uint32_t round_constants[10];
// aes_set_key reads this flag, while the block functions do not, so a context has to pass through
// aes_set_key before any block is processed.
bool tables_built = false;

uint8_t log_table[256], antilog_table[256];

uint8_t gf_multiply(uint8_t a, uint8_t b) {
    // Zero has no logarithm, so it has to be answered before the tables are read.
    if (!a || !b) return 0;
    // Powers of 3 repeat after 255 steps, hence the modulus. For 2 times 3 the logs are 25 and 1,
    // and antilog_table[26] is 6.
    return antilog_table[(log_table[a] + log_table[b]) % 255];
}

uint32_t word_of(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
    return (uint32_t)b0 << 24 | (uint32_t)b1 << 16 | (uint32_t)b2 << 8 | b3;
}
// bits must lie between 1 and 31, since a shift by the full 32 bits is undefined; the callers pass
// 8, 16 and 24.
uint32_t rotate_right(uint32_t w, int bits) { return w >> bits | w << (32 - bits); }

void build_tables() {
    // Powers of the generator 3 modulo the polynomial 0x11B.
    uint8_t x = 1;
    for (int i = 0; i < 255; ++i) {
        antilog_table[i] = x;
        log_table[x] = (uint8_t)i;
        // Adding x to its double multiplies it by 3; 0x1B reduces a double that overflowed the
        // byte. The sequence starts 1, 3, 5, 15, 17.
        x ^= (uint8_t)(x << 1) ^ ((x & 0x80) ? 0x1B : 0);
    }
    antilog_table[255] = antilog_table[0];
    for (int i = 0; i < 256; ++i) {
        // The inverse of 3^n is 3^(255-n). For 1 the log is 0, and the modulus turns 255 back into
        // exponent 0. Zero stands for its own inverse.
        uint8_t inverse = i ? antilog_table[(255 - log_table[i]) % 255] : 0;
        uint8_t s = inverse;
        // The two shifts form a left rotation of the inverse by r bits. For i = 1 the inverse is
        // 1, the rotations add up to 0x1F, and 0x63 turns that into 0x7C.
        for (int r = 1; r <= 4; ++r) s ^= (uint8_t)(inverse << r | inverse >> (8 - r));
        s ^= 0x63;
        sbox[i] = s;
        inverse_sbox[s] = (uint8_t)i;
    }
    uint8_t rc = 1;
    // Ten constants suffice: the 44-word schedule uses the most, with a last index of 43 / 4 - 1 =
    // 9.
    for (int i = 0; i < 10; ++i) {
        round_constants[i] = (uint32_t)rc << 24;
        rc = (uint8_t)(rc << 1) ^ ((rc & 0x80) ? 0x1B : 0);
    }
    for (int i = 0; i < 256; ++i) {
        uint8_t s = sbox[i], v = inverse_sbox[i];
        // An entry is what one state byte contributes to its output column after SubBytes and
        // MixColumns. For i = 0, s is 0x63 and the word is 0xC66363A5.
        te[0][i] = word_of(gf_multiply(s, 2), s, s, gf_multiply(s, 3));
        td[0][i] = word_of(gf_multiply(v, 14), gf_multiply(v, 9), gf_multiply(v, 13), gf_multiply(v, 11));
        for (int t = 1; t < 4; ++t) {
            // A byte from a lower row contributes the same column moved down by its row number,
            // which is a rotation of the word by whole bytes.
            te[t][i] = rotate_right(te[0][i], 8 * t);
            td[t][i] = rotate_right(td[0][i], 8 * t);
        }
    }
    tables_built = true;
}

uint32_t sub_word(uint32_t w) {
    return word_of(sbox[w >> 24], sbox[(w >> 16) & 255], sbox[(w >> 8) & 255], sbox[w & 255]);
}

// InvMixColumns of one word, through the tables: td of sbox undoes the S-box.
uint32_t inverse_mix_column(uint32_t w) {
    return td[0][sbox[w >> 24]] ^ td[1][sbox[(w >> 16) & 255]] ^ td[2][sbox[(w >> 8) & 255]] ^
           td[3][sbox[w & 255]];
}

uint32_t load_word(const uint8_t* p) { return word_of(p[0], p[1], p[2], p[3]); }
void store_word(uint8_t* p, uint32_t w) {
    p[0] = (uint8_t)(w >> 24); p[1] = (uint8_t)(w >> 16); p[2] = (uint8_t)(w >> 8); p[3] = (uint8_t)w;
}

// All 16 input bytes are loaded before the first store, so in and out may be the same block.
void encrypt_block(const uint8_t* in, uint8_t* out, const AesContext* c) {
    const uint32_t* k = c->encrypt_keys;
    // Key lengths of 4, 6 and 8 words give 10, 12 and 14 rounds.
    uint32_t rounds = c->nk + 6;
    uint32_t s0 = load_word(in) ^ k[0], s1 = load_word(in + 4) ^ k[1];
    uint32_t s2 = load_word(in + 8) ^ k[2], s3 = load_word(in + 12) ^ k[3];
    for (uint32_t r = 1; r < rounds; ++r) {
        k += 4;
        // ShiftRows lives in the choice of words: each row takes its byte one column further on.
        // The four results need the old state, so s0 to s3 change after all are computed.
        uint32_t t0 = te[0][s0 >> 24] ^ te[1][(s1 >> 16) & 255] ^ te[2][(s2 >> 8) & 255] ^ te[3][s3 & 255] ^ k[0];
        uint32_t t1 = te[0][s1 >> 24] ^ te[1][(s2 >> 16) & 255] ^ te[2][(s3 >> 8) & 255] ^ te[3][s0 & 255] ^ k[1];
        uint32_t t2 = te[0][s2 >> 24] ^ te[1][(s3 >> 16) & 255] ^ te[2][(s0 >> 8) & 255] ^ te[3][s1 & 255] ^ k[2];
        uint32_t t3 = te[0][s3 >> 24] ^ te[1][(s0 >> 16) & 255] ^ te[2][(s1 >> 8) & 255] ^ te[3][s2 & 255] ^ k[3];
        s0 = t0; s1 = t1; s2 = t2; s3 = t3;
    }
    k += 4;
    // The last round has no MixColumns, so it uses the plain S-box instead of te.
    store_word(out, word_of(sbox[s0 >> 24], sbox[(s1 >> 16) & 255], sbox[(s2 >> 8) & 255], sbox[s3 & 255]) ^ k[0]);
    store_word(out + 4, word_of(sbox[s1 >> 24], sbox[(s2 >> 16) & 255], sbox[(s3 >> 8) & 255], sbox[s0 & 255]) ^ k[1]);
    store_word(out + 8, word_of(sbox[s2 >> 24], sbox[(s3 >> 16) & 255], sbox[(s0 >> 8) & 255], sbox[s1 & 255]) ^ k[2]);
    store_word(out + 12, word_of(sbox[s3 >> 24], sbox[(s0 >> 16) & 255], sbox[(s1 >> 8) & 255], sbox[s2 & 255]) ^ k[3]);
}

void decrypt_block(const uint8_t* in, uint8_t* out, const AesContext* c) {
    uint32_t rounds = c->nk + 6;
    // Decryption walks the schedule backwards; with nk = 4 it starts at word 40.
    const uint32_t* k = c->decrypt_keys + 4 * rounds;
    uint32_t s0 = load_word(in) ^ k[0], s1 = load_word(in + 4) ^ k[1];
    uint32_t s2 = load_word(in + 8) ^ k[2], s3 = load_word(in + 12) ^ k[3];
    for (uint32_t r = 1; r < rounds; ++r) {
        k -= 4;
        // The source columns run the opposite way from encrypt_block, which undoes ShiftRows.
        uint32_t t0 = td[0][s0 >> 24] ^ td[1][(s3 >> 16) & 255] ^ td[2][(s2 >> 8) & 255] ^ td[3][s1 & 255] ^ k[0];
        uint32_t t1 = td[0][s1 >> 24] ^ td[1][(s0 >> 16) & 255] ^ td[2][(s3 >> 8) & 255] ^ td[3][s2 & 255] ^ k[1];
        uint32_t t2 = td[0][s2 >> 24] ^ td[1][(s1 >> 16) & 255] ^ td[2][(s0 >> 8) & 255] ^ td[3][s3 & 255] ^ k[2];
        uint32_t t3 = td[0][s3 >> 24] ^ td[1][(s2 >> 16) & 255] ^ td[2][(s1 >> 8) & 255] ^ td[3][s0 & 255] ^ k[3];
        s0 = t0; s1 = t1; s2 = t2; s3 = t3;
    }
    k -= 4;
    const uint8_t* v = inverse_sbox;
    store_word(out, word_of(v[s0 >> 24], v[(s3 >> 16) & 255], v[(s2 >> 8) & 255], v[s1 & 255]) ^ k[0]);
    store_word(out + 4, word_of(v[s1 >> 24], v[(s0 >> 16) & 255], v[(s3 >> 8) & 255], v[s2 & 255]) ^ k[1]);
    store_word(out + 8, word_of(v[s2 >> 24], v[(s1 >> 16) & 255], v[(s0 >> 8) & 255], v[s3 & 255]) ^ k[2]);
    store_word(out + 12, word_of(v[s3 >> 24], v[(s2 >> 16) & 255], v[(s1 >> 8) & 255], v[s0 & 255]) ^ k[3]);
}

}  // namespace

void aes_set_key(AesContext* c, uint32_t key_length, const uint8_t* key) {
    std::memset(c, 0, sizeof *c);
    if (!tables_built) build_tables();
    uint32_t nk = key_length / 4;
    // Any other quotient falls back to a 16-byte key, so key must always have at least 16 readable
    // bytes.
    if (nk != 4 && nk != 6 && nk != 8) nk = 4;
    c->nk = nk;
    // This gives 44, 52 or 60 words, the last filling the context's arrays exactly.
    uint32_t total = 4 * (nk + 7);
    uint32_t* w = c->encrypt_keys;
    for (uint32_t i = 0; i < nk; ++i) w[i] = load_word(key + 4 * i);
    for (uint32_t i = nk; i < total; ++i) {
        uint32_t t = w[i - 1];
        // The shifts rotate the word left by one byte. An eight-word key also gets a plain
        // substitution halfway through each group, at i = 12, 20 and so on.
        if (i % nk == 0) t = sub_word(t << 8 | t >> 24) ^ round_constants[i / nk - 1];
        else if (nk == 8 && i % 8 == 4) t = sub_word(t);
        w[i] = w[i - nk] ^ t;
    }
    // The equivalent inverse cipher: InvMixColumns on the inner round keys.
    for (uint32_t i = 0; i < total; ++i) {
        // td applies InvMixColumns before the key is added, so the keys of those rounds need the
        // same transformation. The first and last four words are added outside the td rounds and
        // stay as they are.
        bool inner = i >= 4 && i < total - 4;
        c->decrypt_keys[i] = inner ? inverse_mix_column(w[i]) : w[i];
    }
    c->prepared = 3;
}

void aes_ecb(const uint8_t* input, uint8_t* output, const AesContext* context, bool encrypt) {
    if (encrypt) encrypt_block(input, output, context);
    else decrypt_block(input, output, context);
}

void aes_cbc(const uint8_t* input, uint8_t* output, int64_t length, const AesContext* context,
             uint8_t* chaining_value, bool encrypt) {
    // A trailing partial block is left alone: length 40 processes 32 bytes. A length below 16
    // changes neither the output nor the chaining value.
    for (int64_t at = 0; at + 16 <= length; at += 16) {
        uint8_t block[16];
        if (encrypt) {
            for (int i = 0; i < 16; ++i) block[i] = input[at + i] ^ chaining_value[i];
            encrypt_block(block, output + at, context);
            std::memcpy(chaining_value, output + at, 16);
        } else {
            // The ciphertext is saved first because decrypting in place overwrites it, and it is
            // the next chaining value.
            std::memcpy(block, input + at, 16);
            decrypt_block(block, output + at, context);
            for (int i = 0; i < 16; ++i) output[at + i] ^= chaining_value[i];
            std::memcpy(chaining_value, block, 16);
        }
    }
}

// Requests round up to the next AES key size: 129 gives 192, and anything above 192 gives 256.
// export_only overrides the request with 0.
uint32_t aes_key_bits(uint32_t requested_bits, bool export_only) {
    if (export_only) return 0;
    if (requested_bits <= 128) return 128;
    if (requested_bits <= 192) return 192;
    return 256;
}
