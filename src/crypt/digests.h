// The digest records behind `checksum`, the checksum port and the RSA OAEP
// padding: SHA-1 and MD5 from the library, MD4 the program's own (RFC 1320),
// and HMAC (RFC 2104) over any of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class DigestContext {
public:
    virtual ~DigestContext() = default;
    virtual void update(const uint8_t* data, size_t length) = 0;
    // Writes the digest and starts the context afresh.
    virtual void final(uint8_t* output) = 0;
};

struct DigestMethod {
    const char* word;
    uint32_t context_size;   // the size the record names (the context itself lives natively)
    uint32_t digest_length;
    uint32_t block_length;
    std::unique_ptr<DigestContext> (*make)();
};
constexpr int DIGEST_METHOD_COUNT = 3;
extern const DigestMethod digest_methods[DIGEST_METHOD_COUNT];
constexpr size_t MAX_DIGEST_LENGTH = 20;

// The record whose word has the canonical symbol, or null.
const DigestMethod* find_digest_method(uint32_t canon);
void digest_bytes(const DigestMethod& method, const uint8_t* data, size_t length, uint8_t* output);
void hmac_bytes(const DigestMethod& method, const uint8_t* key, size_t key_length, const uint8_t* data,
                size_t length, uint8_t* output);

// MD4 (RFC 1320); the context is wiped after final.
struct Md4Context {
    uint32_t state[4];
    uint32_t count[2];  // bits, low word first
    uint8_t buffer[64];
};
constexpr uint32_t MD4_CONTEXT_SIZE = 88;
static_assert(sizeof(Md4Context) == MD4_CONTEXT_SIZE, "the MD4 context is 88 bytes");
void md4_init(Md4Context* context);
void md4_update(Md4Context* context, const uint8_t* data, size_t length);
void md4_final(uint8_t* output, Md4Context* context);
void md4_digest(const uint8_t* data, size_t length, uint8_t* output);

// The Internet checksum (RFC 1071): an odd last byte is the high byte of its word.
uint32_t tcp_checksum(const uint8_t* bytes, size_t length);
