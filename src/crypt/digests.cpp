// The digest records, HMAC, and the `checksum` native with its five kinds of
// value (CRC, Internet checksum, hash, digest, HMAC).
#include "crypt/digests.h"
#include "crypt/library.h"
#include "core/error.h"
#include "core/hash.h"
#include "core/natives.h"
#include "core/symbols.h"
#include "arg_slots.h"

#include <cstring>
#include <vector>

namespace {

// A library digest, fetched once from the private context.
class LibraryDigest : public DigestContext {
public:
    // Creation and first initialisation both happen here, so a new object takes update at once;
    // either step failing raises the same error.
    explicit LibraryDigest(const EVP_MD* md) : md_(md), context_(EVP_MD_CTX_new()) {
        if (!context_ || !EVP_DigestInit_ex2(context_.get(), md_, nullptr)) raise_error_0(ERR_NO_MEMORY);
    }
    void update(const uint8_t* data, size_t length) override {
        if (length) EVP_DigestUpdate(context_.get(), data, length);
    }
    // The context is initialised again with the same md_ once the digest is out, which is what
    // lets hmac_bytes run its second pass on one object.
    void final(uint8_t* output) override {
        unsigned int n = 0;
        EVP_DigestFinal_ex(context_.get(), output, &n);
        EVP_DigestInit_ex2(context_.get(), md_, nullptr);
    }
private:
    const EVP_MD* md_;
    Owned<EVP_MD_CTX> context_;
};

const EVP_MD* fetch_digest(const char* name) {
    const EVP_MD* md = EVP_MD_fetch(crypto_library(), name, nullptr);
    if (!md) raise_error_0(ERR_NO_MEMORY);
    return md;  // kept for the life of the process
}

// The function-local static fetches the algorithm on the first call and later calls reuse the
// pointer, while each call still returns a context of its own.
std::unique_ptr<DigestContext> make_sha1() {
    static const EVP_MD* md = fetch_digest("SHA1");
    return std::make_unique<LibraryDigest>(md);
}
std::unique_ptr<DigestContext> make_md5() {
    static const EVP_MD* md = fetch_digest("MD5");
    return std::make_unique<LibraryDigest>(md);
}

class Md4Digest : public DigestContext {
public:
    Md4Digest() { md4_init(&context_); }
    ~Md4Digest() override { wipe_secret(&context_, sizeof context_); }
    void update(const uint8_t* data, size_t length) override { md4_update(&context_, data, length); }
    // md4_final wipes the context to zeros, so the starting state has to be set again before
    // another update.
    void final(uint8_t* output) override {
        md4_final(output, &context_);
        md4_init(&context_);
    }
private:
    Md4Context context_;
};
std::unique_ptr<DigestContext> make_md4() { return std::make_unique<Md4Digest>(); }

}  // namespace

// Entry 0 is the default of the checksum native, so the order matters. hmac_bytes relies on
// block_length being at most 64 and digest_length at most MAX_DIGEST_LENGTH, the sizes of its
// local buffers.
const DigestMethod digest_methods[DIGEST_METHOD_COUNT] = {
    {"sha1", 96, 20, 64, make_sha1},
    {"md4", MD4_CONTEXT_SIZE, 16, 64, make_md4},
    {"md5", 92, 16, 64, make_md5},
};

const DigestMethod* find_digest_method(uint32_t canon) {
    for (const DigestMethod& m : digest_methods)
        if (symbol_canon(intern_word(m.word)) == canon) return &m;
    return nullptr;
}

void digest_bytes(const DigestMethod& method, const uint8_t* data, size_t length, uint8_t* output) {
    std::unique_ptr<DigestContext> context = method.make();
    context->update(data, length);
    context->final(output);
}

void hmac_bytes(const DigestMethod& method, const uint8_t* key, size_t key_length, const uint8_t* data,
                size_t length, uint8_t* output) {
    uint8_t hashed_key[MAX_DIGEST_LENGTH];
    // A key longer than one block is replaced by its digest: with sha1 a 100-byte key becomes 20
    // bytes, while a 64-byte key is used as it is. This also keeps the copy into inner_pad within
    // its 64 bytes.
    if (key_length > method.block_length) {
        digest_bytes(method, key, key_length, hashed_key);
        key = hashed_key;
        key_length = method.digest_length;
    }
    uint8_t inner_pad[64], outer_pad[64], inner[MAX_DIGEST_LENGTH];
    // Zeros fill the block behind a short key, so both pads cover a whole block whatever the key
    // length, an empty key included.
    std::memset(inner_pad, 0, sizeof inner_pad);
    std::memcpy(inner_pad, key, key_length);
    std::memcpy(outer_pad, inner_pad, sizeof outer_pad);
    for (uint32_t i = 0; i < method.block_length; ++i) {
        inner_pad[i] ^= 0x36;
        outer_pad[i] ^= 0x5C;
    }
    // One context serves both passes: final leaves it fresh, so the outer pass starts clean and
    // takes only the outer pad and the inner digest.
    std::unique_ptr<DigestContext> context = method.make();
    context->update(inner_pad, method.block_length);
    context->update(data, length);
    context->final(inner);
    context->update(outer_pad, method.block_length);
    context->update(inner, method.digest_length);
    context->final(output);
    wipe_secret(hashed_key, sizeof hashed_key);
    wipe_secret(inner_pad, sizeof inner_pad);
    wipe_secret(outer_pad, sizeof outer_pad);
    wipe_secret(inner, sizeof inner);
}

uint32_t tcp_checksum(const uint8_t* bytes, size_t length) {
    uint64_t sum = 0;
    size_t i = 0;
    // Bytes 01 02 03 give 0x0102 here, and the odd byte below adds 0x0300: the sum 0x0402 needs no
    // folding and its complement is 0xFBFD. Empty input gives 0xFFFF.
    for (; i + 1 < length; i += 2) sum += (uint32_t)bytes[i] << 8 | bytes[i + 1];
    if (i < length) sum += (uint32_t)bytes[i] << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return (uint32_t)~sum & 0xFFFF;
}

// checksum data /tcp /secure /hash size /method word /key key-value
ZV_NATIVE(checksum) {
    (void)position;
    using namespace checksum_args;
    const Value* text = arg(args, data);
    const uint8_t* bytes = val_bytes_at(text);
    uint32_t length = val_length(text);
    bool keyed = ref(args, key);
    // Any of /method, /secure and /key leads to a digest and makes /tcp and /hash ignored. Without
    // them /tcp wins over /hash, and the CRC is what is left.
    if (!ref(args, method) && !ref(args, secure) && !keyed) {
        if (ref(args, tcp)) {
            set_integer(RESULT_VALUE, (int32_t)tcp_checksum(bytes, length));
        } else if (ref(args, hash)) {
            int32_t buckets = val_int(arg(args, size));
            uint32_t h = hash_bytes_folded(bytes, length);
            // The remainder is taken unsigned, so the result lies in 0 to size - 1; a size below 1
            // gives 0 instead of a division by zero.
            set_integer(RESULT_VALUE, buckets < 1 ? 0 : (int32_t)(h % (uint32_t)buckets));
        } else {
            set_integer(RESULT_VALUE, (int32_t)compute_crc24(bytes, length));
        }
        return RESULT_VALUE;
    }
    // SHA-1 stands unless /method names another, so /secure alone gives a plain SHA-1 and /key
    // alone an HMAC over SHA-1.
    const DigestMethod* m = &digest_methods[0];
    if (ref(args, method)) {
        const Value* name = arg(args, word);
        m = find_digest_method(val_word_canon(name));
        if (!m) raise_error_1(ERR_INVALID_ARG, name);
    }
    uint8_t output[MAX_DIGEST_LENGTH];
    if (keyed) {
        const Value* k = arg(args, key_value);
        hmac_bytes(*m, val_bytes_at(k), val_length(k), bytes, length, output);
    } else {
        digest_bytes(*m, bytes, length, output);
    }
    set_string_value(RESULT_VALUE, output, m->digest_length);
    set_val_type(RESULT_VALUE, T_BINARY);
    return RESULT_VALUE;
}
