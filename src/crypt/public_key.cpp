// The public-key natives (components rsa and dhdsa): key objects hold their
// numbers as big-endian binaries; each native builds a library key from the
// object, runs the library operation in the private library context, and
// writes the key's numbers back. The library's Montgomery caches are not
// reachable through its key interface, so the objects' Montgomery fields are
// always written as none and never read. Random bytes come from the
// library's own generator, seeded by the operating system.
#include "crypt/library.h"
#include "core/boot.h"
#include "core/components.h"
#include "core/diag.h"
#include "core/error.h"
#include "ports/wait.h"
#include "host/event_loop.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstring>
#include <vector>


namespace {

// Set once by the init functions at the end and then only copied by new_object, so the natives
// that make objects need their component initialised first.
Value* dh_prototype = nullptr;
Value* dsa_prototype = nullptr;
Value* dsa_sig_prototype = nullptr;
Value* rsa_prototype = nullptr;

// Fields of the key objects, by position.
enum DhField { DH_PRIV = 1, DH_PUB, DH_G, DH_P, DH_MONT, DH_COUNT = DH_MONT + 6 };
// Numbering starts at 1 because position 0 is the object's own slot, which new_object handles.
// DSA_MONT is 8 and covers six fields, so DSA_COUNT is 14.
enum DsaField { DSA_PRIV = 1, DSA_PUB, DSA_P, DSA_Q, DSA_G, DSA_KINV, DSA_R, DSA_MONT, DSA_COUNT = DSA_MONT + 6 };
enum DsaSigField { SIG_R = 1, SIG_S, SIG_COUNT };
// Three Montgomery groups of six fields follow the numbers, so RSA_COUNT is 9 + 18 = 27. The run
// from RSA_D to RSA_IQMP must stay unbroken and in this order, because rsa_encrypt walks it by
// index.
enum RsaField {
    RSA_N = 1, RSA_E, RSA_D, RSA_P, RSA_Q, RSA_DMP1, RSA_DMQ1, RSA_IQMP, RSA_MONT, RSA_COUNT = RSA_MONT + 18
};

// Checks the standard object once at start, so the natives can index a copy of it up to fields - 1
// without testing again. A wrong type or a frame that is too short is fatal.
Value* keep_prototype(int standard, uint32_t fields) {
    Value* cell = alloc_root_cell();
    *cell = *standard_object_cell(standard);
    if (!is_type(cell, T_OBJECT) || frame_length(frm(val_object_frame(cell))) < fields) fatal_error(405);
    return cell;
}

// Copies the prototype's frame and, if field 0 holds an object, points it at the new frame, so
// that it refers to the copy and not to the prototype. The answer sits in RESULT_VALUE, so a
// caller that goes on working takes its own copy.
Value* new_object(const Value* prototype) {
    Frame* f = copy_frame(frm(val_object_frame(prototype)), false);
    set_object_value(RESULT_VALUE, f);
    if (is_type(frame_value(f, 0), T_OBJECT)) set_object_value(frame_value(f, 0), f);
    return RESULT_VALUE;
}

// The fields of a key object given to a native; one with fewer fields than
// its prototype is not a key object.
Frame* key_frame(const Value* object, uint32_t fields) {
    Frame* f = frm(val_object_frame(object));
    if (frame_length(f) < fields) raise_error_1(ERR_INVALID_ARG, object);
    return f;
}

// ---- numbers ----------------------------------------------------------------------------------

// none: no number (305 when required); an integer of 0 or more, or a binary
// (big-endian, from its index): the number; anything else 305.
Owned<BIGNUM> value_to_bignum(const Value* v, bool required) {
    if (is_none(v)) {
        if (required) raise_error_1(ERR_INVALID_ARG, v);
        return nullptr;
    }
    // The number may be a private one, so it is asked of the library's secure heap, which falls
    // back to ordinary memory when that heap is not set up.
    Owned<BIGNUM> n(BN_secure_new());
    if (!n) raise_error_0(ERR_NO_MEMORY);
    bool ok = false;
    // A negative integer fails this test, is no binary either, and so ends in the invalid-argument
    // error.
    if (is_type(v, T_INTEGER) && val_int(v) >= 0) ok = BN_set_word(n.get(), (BN_ULONG)val_int(v));
    else if (is_type(v, T_BINARY)) ok = BN_bin2bn(val_bytes_at(v), (int)val_length(v), n.get()) != nullptr;
    else raise_error_1(ERR_INVALID_ARG, v);
    if (!ok) raise_error_0(ERR_NO_MEMORY);
    return n;
}

// No number: none; zero: the integer 0; else a binary of its minimal bytes.
void bignum_to_value(const BIGNUM* n, Value* out) {
    if (!n) { set_none(out); return; }
    if (BN_is_zero(n)) { set_integer(out, 0); return; }
    // The bytes are minimal, so leading zeros are not kept: 65537 becomes the three bytes 01 00
    // 01. The staging copy is wiped because the number may be private.
    std::vector<uint8_t> bytes((size_t)BN_num_bytes(n));
    BN_bn2bin(n, bytes.data());
    Value cell;
    set_string_value(&cell, bytes.data(), (uint32_t)bytes.size());
    set_val_type(&cell, T_BINARY);
    wipe_secret(bytes.data(), bytes.size());
    *out = cell;
}

// With n null on entry the library allocates the number, so the caller owns it. A parameter the
// key lacks gives null, which write_number turns into none.
Owned<BIGNUM> key_number(const EVP_PKEY* key, const char* name) {
    BIGNUM* n = nullptr;
    if (!key || !EVP_PKEY_get_bn_param(key, name, &n)) return nullptr;
    return Owned<BIGNUM>(n);
}

// An integer the field already holds stays an integer while the number is
// the same (a generator set as 2 or 5 reads back as it was given).
void write_number(Frame* f, int field, const EVP_PKEY* key, const char* name) {
    Owned<BIGNUM> n = key_number(key, name);
    Value* cell = frame_value(f, (uint32_t)field);
    // A field holding the integer 5 stays 5 while the key's number is 5, instead of turning into a
    // one-byte binary. If the key has no such number the field is overwritten with none.
    if (n && is_type(cell, T_INTEGER) && val_int(cell) >= 0 && BN_is_word(n.get(), (BN_ULONG)val_int(cell))) return;
    bignum_to_value(n.get(), cell);
}

// A group is six consecutive fields, so three groups from RSA_MONT clear positions 9 to 26,
// exactly up to the end of the RSA fields.
void clear_montgomery(Frame* f, int first, int groups) {
    for (int i = 0; i < 6 * groups; ++i) set_none(frame_value(f, (uint32_t)(first + i)));
}

// The library key of the named type from (parameter name, number) pairs.
struct KeyParts {
    Owned<OSSL_PARAM_BLD> builder{OSSL_PARAM_BLD_new()};
    std::vector<Owned<BIGNUM>> numbers;
    bool has_private = false;
    void add(const char* name, Owned<BIGNUM> n, bool secret = false) {
        // An absent optional number is skipped without setting has_private, so the flag tells
        // whether a secret number was really given; callers choose between a key pair and a public
        // key by it.
        if (!n) return;
        if (!builder || !OSSL_PARAM_BLD_push_BN(builder.get(), name, n.get())) raise_error_0(ERR_NO_MEMORY);
        has_private |= secret;
        numbers.push_back(std::move(n));
    }
    // Null when the library refuses the numbers.
    Owned<EVP_PKEY> make(const char* type, int selection) {
        // The selection tells the library which parts to take: domain parameters, public key or
        // key pair. The parameter array and the context are freed on return and only the finished
        // key passes to the caller.
        Owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(builder.get()));
        Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(crypto_library(), type, nullptr));
        EVP_PKEY* key = nullptr;
        if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
            EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) <= 0)
            return nullptr;
        return Owned<EVP_PKEY>(key);
    }
};

// ---- the progress display of parameter generation ----------------------------------------------

bool generation_escaped = false;

int show_progress(EVP_PKEY_CTX* ctx) {
    static const char* const marks[] = {".", "+", "*", "\r\n"};
    int stage = EVP_PKEY_CTX_get_keygen_info(ctx, 0);
    // A stage outside 0 to 3 would index past the table, so it shows as a star.
    const char* mark = stage >= 0 && stage <= 3 ? marks[stage] : "*";
    console_output(mark, std::strlen(mark));
    if (console_interrupt_pending()) {
        // Only the flag is set here: leaving by a throw would pass through the library's own
        // frames and skip their cleanup. Returning 0 makes the library stop and report failure.
        generation_escaped = true;
        return 0;  // abandons the generation; the halt follows once the library has returned
    }
    return 1;
}

// Runs the library's parameter generation with the progress display;
// escape halts to the error level as halt does.
Owned<EVP_PKEY> generate_parameters(EVP_PKEY_CTX* ctx) {
    generation_escaped = false;
    EVP_PKEY_CTX_set_cb(ctx, show_progress);
    EVP_PKEY* params = nullptr;
    int ok = EVP_PKEY_paramgen(ctx, &params);
    // Flushed before any exit, so the marks appear even when the generation fails or is abandoned.
    flush_console_output();
    Owned<EVP_PKEY> owned(ok > 0 ? params : nullptr);
    if (ok <= 0) EVP_PKEY_free(params);
    // Tested apart from ok, so an escape halts and is not reported as a failed generation. Without
    // an escape a failure comes back as null.
    if (generation_escaped) {
        poll_console_interrupt();
        throw_to_error_level();
    }
    return owned;
}

// Makes a new private and public pair under the domain parameters of the given key, which stays
// the caller's. Null on any failure; the callers raise the error.
Owned<EVP_PKEY> generate_key_from(EVP_PKEY* domain) {
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(crypto_library(), domain, nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_keygen(ctx.get(), &key) <= 0) return nullptr;
    return Owned<EVP_PKEY>(key);
}

// set_string_value fills the cell as a string, so the type has to be changed to binary after it
// and not before.
Value binary_value(const uint8_t* bytes, size_t length) {
    Value cell;
    set_string_value(&cell, bytes, (uint32_t)length);
    set_val_type(&cell, T_BINARY);
    return cell;
}

// ---- RSA --------------------------------------------------------------------------------------

enum RsaPadding { PAD_TYPE1, PAD_NONE, PAD_PKCS1, PAD_OAEP, PAD_SSL };

// Rewrites every number field from the key, so a number the key was built without ends as none.
// Callers that want to keep a field must load it into the key first.
void write_rsa_key(Frame* f, const EVP_PKEY* key) {
    write_number(f, RSA_N, key, OSSL_PKEY_PARAM_RSA_N);
    write_number(f, RSA_E, key, OSSL_PKEY_PARAM_RSA_E);
    write_number(f, RSA_D, key, OSSL_PKEY_PARAM_RSA_D);
    write_number(f, RSA_P, key, OSSL_PKEY_PARAM_RSA_FACTOR1);
    write_number(f, RSA_Q, key, OSSL_PKEY_PARAM_RSA_FACTOR2);
    write_number(f, RSA_DMP1, key, OSSL_PKEY_PARAM_RSA_EXPONENT1);
    write_number(f, RSA_DMQ1, key, OSSL_PKEY_PARAM_RSA_EXPONENT2);
    write_number(f, RSA_IQMP, key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    clear_montgomery(f, RSA_MONT, 3);
}

// Compares canonical symbols and not spellings, and raises an error for a word outside the table.
RsaPadding padding_of(const Value* word) {
    if (is_none(word)) return PAD_NONE;
    struct { const char* name; RsaPadding mode; } names[] = {
        {"none", PAD_NONE}, {"pkcs1", PAD_PKCS1}, {"oaep", PAD_OAEP}, {"ssl", PAD_SSL}};
    for (const auto& n : names)
        if (val_word_canon(word) == symbol_canon(intern_word(n.name))) return n.mode;
    raise_error_1(ERR_INVALID_ARG, word);
}

// The four operations of the library, each with a library padding.
enum RsaOperation { PUBLIC_ENCRYPT, PRIVATE_ENCRYPT, PUBLIC_DECRYPT, PRIVATE_DECRYPT };

// Answers the output length, or -1 when the library refuses.
long run_rsa(EVP_PKEY* key, RsaOperation op, int padding, const uint8_t* in, size_t length, uint8_t* out,
             size_t room) {
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(crypto_library(), key, nullptr));
    if (!ctx) return -1;
    // Encrypting with the private key is the library's sign, and decrypting with the public key
    // its verify-recover. No digest is set for them, so the data is padded and used as it stands,
    // without hashing.
    int ready = op == PUBLIC_ENCRYPT    ? EVP_PKEY_encrypt_init(ctx.get())
                : op == PRIVATE_DECRYPT ? EVP_PKEY_decrypt_init(ctx.get())
                : op == PRIVATE_ENCRYPT ? EVP_PKEY_sign_init(ctx.get())
                                        : EVP_PKEY_verify_recover_init(ctx.get());
    if (ready <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) <= 0) return -1;
    // OAEP uses SHA-1 both for its label hash and for its mask function, and the two sides must
    // agree on both. It is an encryption padding, so the library refuses it for the sign and
    // recover operations and the answer is -1.
    if (padding == RSA_PKCS1_OAEP_PADDING &&
        (EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1()) <= 0 ||
         EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha1()) <= 0))
        return -1;
    // n goes in as the room in out and comes back as the bytes written.
    size_t n = room;
    int ok = op == PUBLIC_ENCRYPT    ? EVP_PKEY_encrypt(ctx.get(), out, &n, in, length)
             : op == PRIVATE_DECRYPT ? EVP_PKEY_decrypt(ctx.get(), out, &n, in, length)
             : op == PRIVATE_ENCRYPT ? EVP_PKEY_sign(ctx.get(), out, &n, in, length)
                                     : EVP_PKEY_verify_recover(ctx.get(), out, &n, in, length);
    return ok > 0 ? (long)n : -1;
}

// The raw operation (no padding) on a whole modulus-sized block: the public
// one (e) or the private one (d).
long raw_rsa(EVP_PKEY* key, bool private_key, const uint8_t* in, size_t length, uint8_t* out, size_t k) {
    if (length > k) return -1;
    std::vector<uint8_t> block(k, 0);
    // Leading zeros keep the big-endian value the same while filling the block: 3 bytes for a
    // 128-byte modulus go to offset 125. The length test above keeps the subtraction from
    // wrapping.
    std::memcpy(block.data() + (k - length), in, length);
    // Without padding each operation is a bare exponentiation, so encrypting and decrypting differ
    // only in the exponent. Two library operations therefore serve all four cases.
    long n = private_key ? run_rsa(key, PRIVATE_DECRYPT, RSA_NO_PADDING, block.data(), k, out, k)
                         : run_rsa(key, PUBLIC_ENCRYPT, RSA_NO_PADDING, block.data(), k, out, k);
    wipe_secret(block.data(), k);
    return n;
}

// 00 01 FF ... FF 00 data, or 00 02 random ... 00 data with the last eight
// random bytes 03 (the SSLv23 form); at least eight filler bytes.
bool add_padding(uint8_t* block, size_t k, const uint8_t* data, size_t length, bool ssl) {
    // Eleven is two leading bytes, eight filler bytes and the zero separator. A 128-byte block
    // thus takes at most 117 data bytes, and k is tested first so that k - 11 cannot wrap.
    if (k < 11 || length > k - 11) return false;
    // For k 128 and 100 data bytes the filler is 25, the separator lands at 27 and the data runs
    // from 28 to 127.
    size_t filler = k - 3 - length;
    block[0] = 0;
    block[1] = ssl ? 2 : 1;
    uint8_t* f = block + 2;
    if (!ssl) {
        std::memset(f, 0xFF, filler);
    } else {
        if (RAND_bytes_ex(crypto_library(), f, filler, 0) <= 0) return false;
        // A zero in the filler would be taken for the separator by strip_padding, so each zero
        // byte is drawn again until it is not zero.
        for (size_t i = 0; i < filler; ++i)
            while (f[i] == 0)
                if (RAND_bytes_ex(crypto_library(), f + i, 1, 0) <= 0) return false;
        // The filler is at least eight bytes by the length test, so this cannot reach back over
        // the two leading bytes.
        std::memset(f + filler - 8, 3, 8);
    }
    block[2 + filler] = 0;
    std::memcpy(block + 3 + filler, data, length);
    return true;
}

// The data's offset in a padded block, or -1 when the block is not padded so.
long strip_padding(const uint8_t* block, size_t k, bool ssl) {
    if (k < 11 || block[0] != 0 || block[1] != (ssl ? 2 : 1)) return -1;
    size_t i = 2;
    // Stops at the first zero, the separator. Type 1 filler must be FF throughout, while the SSL
    // form accepts any byte that is not zero.
    for (; i < k && block[i] != 0; ++i)
        if (!ssl && block[i] != 0xFF) return -1;
    // Refuses a block with no separator or with fewer than eight filler bytes. A separator at 27
    // gives offset 28, and one in the last byte gives k, meaning empty data.
    if (i >= k || i - 2 < 8) return -1;
    return (long)(i + 1);
}

}  // namespace

ZV_NATIVE(rsa_make_key) {
    (void)args; (void)position;
    return new_object(rsa_prototype);
}

// rsa-generate-key obj length generator
ZV_NATIVE(rsa_generate_key) {
    (void)position;
    Frame* f = key_frame(arg(args, 0), RSA_COUNT);
    int32_t bits = val_int(arg(args, 1));
    int32_t exponent = val_int(arg(args, 2));
    Owned<BIGNUM> e(BN_new());
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(crypto_library(), "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    // The chain stops at the first failure, so nothing is set from a bit length or exponent below
    // 1. The object is written only after the whole chain succeeds and keeps its old fields
    // otherwise.
    bool ok = e && ctx && exponent > 0 && bits > 0 && BN_set_word(e.get(), (BN_ULONG)exponent) &&
              EVP_PKEY_keygen_init(ctx.get()) > 0 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) > 0 &&
              EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) > 0 && EVP_PKEY_keygen(ctx.get(), &key) > 0;
    // Takes the key before ok is tested, so whatever the library left in it has an owner on the
    // failure path too.
    Owned<EVP_PKEY> owned(key);
    if (!ok) raise_error_0(ERR_NO_RETURN);
    write_rsa_key(f, owned.get());
    return UNSET_VALUE;
}

// rsa-encrypt obj data /decrypt /private /padding padding-type
ZV_NATIVE(rsa_encrypt) {
    (void)position;
    const Value* object = arg(args, 0);
    const Value* data = arg(args, 1);
    bool decrypt = ref(args, 2), use_private = ref(args, 3);
    // Leaving /padding out means type 1 here, whereas giving it with none means no padding at all.
    RsaPadding padding = ref(args, 4) ? padding_of(arg(args, 5)) : PAD_TYPE1;
    Frame* f = key_frame(object, RSA_COUNT);

    KeyParts parts;
    parts.add(OSSL_PKEY_PARAM_RSA_N, value_to_bignum(frame_value(f, RSA_N), true));
    parts.add(OSSL_PKEY_PARAM_RSA_E, value_to_bignum(frame_value(f, RSA_E), true));
    static const char* const private_names[] = {
        OSSL_PKEY_PARAM_RSA_D, OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2,
        OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    // With /private all six numbers are required. Without it those present are still loaded,
    // because write_rsa_key below rewrites every field from the key and would otherwise turn the
    // object's private numbers into none.
    for (int i = 0; i < 6; ++i)
        parts.add(private_names[i], value_to_bignum(frame_value(f, (uint32_t)(RSA_D + i)), use_private), true);
    if (use_private && !parts.has_private) raise_error_1(ERR_INVALID_ARG, frame_value(f, RSA_D));

    GcDisableScope no_collection;
    // One private number is enough to ask for a key pair; otherwise only n and e are taken.
    Owned<EVP_PKEY> key = parts.make("RSA", parts.has_private ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY);
    if (!key) raise_error_0(ERR_NO_RETURN);
    size_t k = (size_t)EVP_PKEY_get_size(key.get());
    // block holds the padded input when encrypting and the raw result when decrypting, so it can
    // carry plain data either way and is wiped after the switch.
    std::vector<uint8_t> out(k + 1, 0), block(k, 0);
    const uint8_t* in = val_bytes_at(data);
    size_t length = val_length(data);
    // Stays -1 unless an operation succeeds, so a refused padding, an SSL form in the wrong
    // operation and a library failure all end in the same error below.
    long n = -1;
    RsaOperation op = decrypt ? (use_private ? PRIVATE_DECRYPT : PUBLIC_DECRYPT)
                              : (use_private ? PRIVATE_ENCRYPT : PUBLIC_ENCRYPT);
    switch (padding) {
    // Nothing fills up the data in this mode, so input for encryption has to be as long as the
    // modulus already.
    case PAD_NONE: n = run_rsa(key.get(), op, RSA_NO_PADDING, in, length, out.data(), k); break;
    case PAD_PKCS1: n = run_rsa(key.get(), op, RSA_PKCS1_PADDING, in, length, out.data(), k); break;
    case PAD_OAEP: n = run_rsa(key.get(), op, RSA_PKCS1_OAEP_PADDING, in, length, out.data(), k); break;
    case PAD_TYPE1:
    case PAD_SSL: {
        // Type 1 in all four operations; the SSL form only where type 2 is
        // meant (public encryption, private decryption).
        bool ssl = padding == PAD_SSL;
        if (ssl && (op == PRIVATE_ENCRYPT || op == PUBLIC_DECRYPT)) break;
        if (!decrypt) {
            if (add_padding(block.data(), k, in, length, ssl)) n = raw_rsa(key.get(), use_private, block.data(), k, out.data(), k);
        } else if (raw_rsa(key.get(), use_private, in, length, block.data(), k) == (long)k) {
            long at = strip_padding(block.data(), k, ssl);
            if (at >= 0) {
                n = (long)k - at;
                std::memcpy(out.data(), block.data() + at, (size_t)n);
            }
        }
        break;
    }
    }
    wipe_secret(block.data(), k);
    // Done before n is tested, so the fields are rewritten from the key even when the operation
    // itself failed.
    write_rsa_key(f, key.get());
    if (n < 0) {
        wipe_secret(out.data(), out.size());
        raise_error_0(ERR_NO_RETURN);
    }
    *RESULT_VALUE = binary_value(out.data(), (size_t)n);
    wipe_secret(out.data(), out.size());
    return RESULT_VALUE;
}

// ---- DH ---------------------------------------------------------------------------------------

namespace {

// A key that holds only domain parameters has no pair, so DH_PRIV and DH_PUB become none, as after
// dh-make-key/generate.
void write_dh_key(Frame* f, const EVP_PKEY* key) {
    write_number(f, DH_PRIV, key, OSSL_PKEY_PARAM_PRIV_KEY);
    write_number(f, DH_PUB, key, OSSL_PKEY_PARAM_PUB_KEY);
    write_number(f, DH_G, key, OSSL_PKEY_PARAM_FFC_G);
    write_number(f, DH_P, key, OSSL_PKEY_PARAM_FFC_P);
    clear_montgomery(f, DH_MONT, 1);
}

void write_dsa_key(Frame* f, const EVP_PKEY* key) {
    write_number(f, DSA_PRIV, key, OSSL_PKEY_PARAM_PRIV_KEY);
    write_number(f, DSA_PUB, key, OSSL_PKEY_PARAM_PUB_KEY);
    write_number(f, DSA_P, key, OSSL_PKEY_PARAM_FFC_P);
    write_number(f, DSA_Q, key, OSSL_PKEY_PARAM_FFC_Q);
    write_number(f, DSA_G, key, OSSL_PKEY_PARAM_FFC_G);
    // The library keeps no precomputed signing nonce: a stored one is never used.
    set_none(frame_value(f, DSA_KINV));
    set_none(frame_value(f, DSA_R));
    clear_montgomery(f, DSA_MONT, 1);
}

}  // namespace

// dh-make-key /generate length generator
ZV_NATIVE(dh_make_key) {
    (void)position;
    // Without /generate the length and generator are not read and the answer is an unfilled copy
    // of the prototype.
    if (!ref(args, 0)) return new_object(dh_prototype);
    int32_t bits = val_int(arg(args, 1)), generator = val_int(arg(args, 2));
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(crypto_library(), "DH", nullptr));
    // A generator of 1 or less is refused before the library sees it, since the powers of 1 are
    // all 1.
    if (!ctx || bits <= 0 || generator <= 1 || EVP_PKEY_paramgen_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_dh_paramgen_prime_len(ctx.get(), bits) <= 0 ||
        EVP_PKEY_CTX_set_dh_paramgen_generator(ctx.get(), generator) <= 0)
        raise_error_0(ERR_NO_RETURN);
    Owned<EVP_PKEY> params = generate_parameters(ctx.get());
    if (!params) raise_error_0(ERR_NO_RETURN);
    GcProtectScope protect;
    // Taken out of RESULT_VALUE into a local that is protected from collection, because writing
    // the numbers creates new binaries while the object is still being filled.
    Value object = *new_object(dh_prototype);
    push_gc_protect(&object);
    write_dh_key(frm(val_object_frame(&object)), params.get());
    *RESULT_VALUE = object;
    return RESULT_VALUE;
}

ZV_NATIVE(dh_generate_key) {
    (void)position;
    Frame* f = key_frame(arg(args, 0), DH_COUNT);
    // A missing generator defaults to 5 and is stored in the object at once, so it stays there
    // even if a later step fails. Being an integer field, it is left as 5 by write_number.
    if (is_none(frame_value(f, DH_G))) set_integer(frame_value(f, DH_G), 5);
    KeyParts parts;
    parts.add(OSSL_PKEY_PARAM_FFC_P, value_to_bignum(frame_value(f, DH_P), true));
    parts.add(OSSL_PKEY_PARAM_FFC_G, value_to_bignum(frame_value(f, DH_G), true));
    // The results are dropped at once; the calls serve to raise the error for a field that is
    // neither none nor a number.
    value_to_bignum(frame_value(f, DH_PRIV), false);  // checked; a new pair replaces them
    value_to_bignum(frame_value(f, DH_PUB), false);
    Owned<EVP_PKEY> domain = parts.make("DH", EVP_PKEY_KEY_PARAMETERS);
    // Numbers the library refuses and a failed generation both give a null key and so the same
    // error, with the old pair left in the object.
    Owned<EVP_PKEY> key = domain ? generate_key_from(domain.get()) : nullptr;
    if (!key) raise_error_0(ERR_OUT_OF_RANGE);
    write_dh_key(f, key.get());
    return UNSET_VALUE;
}

// dh-compute-key obj public-key
ZV_NATIVE(dh_compute_key) {
    (void)position;
    Frame* f = key_frame(arg(args, 0), DH_COUNT);
    KeyParts own, peer;
    own.add(OSSL_PKEY_PARAM_FFC_P, value_to_bignum(frame_value(f, DH_P), true));
    own.add(OSSL_PKEY_PARAM_FFC_G, value_to_bignum(frame_value(f, DH_G), true));
    own.add(OSSL_PKEY_PARAM_PUB_KEY, value_to_bignum(frame_value(f, DH_PUB), true));
    own.add(OSSL_PKEY_PARAM_PRIV_KEY, value_to_bignum(frame_value(f, DH_PRIV), true), true);
    // The argument is only the peer's public number, so the peer's key borrows p and g from this
    // object; both sides must share the same parameters for the derivation.
    peer.add(OSSL_PKEY_PARAM_FFC_P, value_to_bignum(frame_value(f, DH_P), true));
    peer.add(OSSL_PKEY_PARAM_FFC_G, value_to_bignum(frame_value(f, DH_G), true));
    peer.add(OSSL_PKEY_PARAM_PUB_KEY, value_to_bignum(arg(args, 1), true));
    GcDisableScope no_collection;
    Owned<EVP_PKEY> key = own.make("DH", EVP_PKEY_KEYPAIR);
    Owned<EVP_PKEY> other = peer.make("DH", EVP_PKEY_PUBLIC_KEY);
    Owned<EVP_PKEY_CTX> ctx(key ? EVP_PKEY_CTX_new_from_pkey(crypto_library(), key.get(), nullptr) : nullptr);
    size_t n = 0;
    // The peer's key is checked (1 < key < p - 1), so a degenerate one fails.
    if (!ctx || !other || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
        EVP_PKEY_derive_set_peer_ex(ctx.get(), other.get(), 1) <= 0 || EVP_PKEY_derive(ctx.get(), nullptr, &n) <= 0)
        raise_error_0(ERR_NO_RETURN);
    // The first derive call gave only the room needed. The second sets n to the bytes written, so
    // the result uses n while the wipe covers the whole buffer. The object's fields are not
    // rewritten here.
    std::vector<uint8_t> secret(n);
    if (EVP_PKEY_derive(ctx.get(), secret.data(), &n) <= 0) raise_error_0(ERR_NO_RETURN);
    *RESULT_VALUE = binary_value(secret.data(), n);
    wipe_secret(secret.data(), secret.size());
    return RESULT_VALUE;
}

// ---- DSA --------------------------------------------------------------------------------------

// dsa-make-key /generate length
ZV_NATIVE(dsa_make_key) {
    (void)position;
    if (!ref(args, 0)) return new_object(dsa_prototype);
    int32_t bits = val_int(arg(args, 1));
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(crypto_library(), "DSA", nullptr));
    // Only the length of p is set; the size of q is left to the library. The object is made after
    // the parameters exist, so a failure leaves no half-filled one.
    if (!ctx || bits <= 0 || EVP_PKEY_paramgen_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_dsa_paramgen_bits(ctx.get(), bits) <= 0)
        raise_error_0(ERR_NO_RETURN);
    Owned<EVP_PKEY> params = generate_parameters(ctx.get());
    if (!params) raise_error_0(ERR_NO_RETURN);
    GcProtectScope protect;
    Value object = *new_object(dsa_prototype);
    push_gc_protect(&object);
    // Only p, q and g exist at this point, so both key fields become none until dsa-generate-key
    // fills them.
    write_dsa_key(frm(val_object_frame(&object)), params.get());
    *RESULT_VALUE = object;
    return RESULT_VALUE;
}

namespace {

// The library key of a DSA object: p, q, g and the public key required; the
// private key when `need_private`, else when present. kinv and r are never
// read: every signature draws a fresh nonce.
Owned<EVP_PKEY> dsa_key(Frame* f, bool need_private) {
    KeyParts parts;
    parts.add(OSSL_PKEY_PARAM_FFC_P, value_to_bignum(frame_value(f, DSA_P), true));
    parts.add(OSSL_PKEY_PARAM_FFC_Q, value_to_bignum(frame_value(f, DSA_Q), true));
    parts.add(OSSL_PKEY_PARAM_FFC_G, value_to_bignum(frame_value(f, DSA_G), true));
    parts.add(OSSL_PKEY_PARAM_PUB_KEY, value_to_bignum(frame_value(f, DSA_PUB), true));
    // An optional private key is loaded even for verification, because write_dsa_key afterwards
    // rewrites the field from the key and would otherwise set it to none.
    parts.add(OSSL_PKEY_PARAM_PRIV_KEY, value_to_bignum(frame_value(f, DSA_PRIV), need_private), true);
    return parts.make("DSA", parts.has_private ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY);
}

}  // namespace

// Needs p, q and g in the object and replaces only the pair. The two key fields are still checked
// for a valid type first, and a refusal or failure leaves the old pair in place.
ZV_NATIVE(dsa_generate_key) {
    (void)position;
    Frame* f = key_frame(arg(args, 0), DSA_COUNT);
    KeyParts parts;
    parts.add(OSSL_PKEY_PARAM_FFC_P, value_to_bignum(frame_value(f, DSA_P), true));
    parts.add(OSSL_PKEY_PARAM_FFC_Q, value_to_bignum(frame_value(f, DSA_Q), true));
    parts.add(OSSL_PKEY_PARAM_FFC_G, value_to_bignum(frame_value(f, DSA_G), true));
    value_to_bignum(frame_value(f, DSA_PRIV), false);
    value_to_bignum(frame_value(f, DSA_PUB), false);
    Owned<EVP_PKEY> domain = parts.make("DSA", EVP_PKEY_KEY_PARAMETERS);
    Owned<EVP_PKEY> key = domain ? generate_key_from(domain.get()) : nullptr;

    if (!key) raise_error_0(ERR_OUT_OF_RANGE);
    write_dsa_key(f, key.get());
    return UNSET_VALUE;
}

// dsa-make-signature /sign obj data
ZV_NATIVE(dsa_make_signature) {
    (void)position;
    if (!ref(args, 0)) return new_object(dsa_sig_prototype);
    // The object is checked before the signature object is made, and that one is then protected
    // because later steps create values while it waits.
    Frame* f = key_frame(arg(args, 1), DSA_COUNT);
    const Value* data = arg(args, 2);
    GcProtectScope protect;
    Value signature = *new_object(dsa_sig_prototype);
    push_gc_protect(&signature);
    Owned<EVP_PKEY> key = dsa_key(f, true);
    bool ok = false;
    Owned<BIGNUM> r, s;
    if (key) {
        Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(crypto_library(), key.get(), nullptr));
        size_t n = 0;
        // No digest is named, so the data is signed as it stands: the caller passes a hash, not
        // the message. This first call only asks for the largest size of the encoded signature.
        if (ctx && EVP_PKEY_sign_init(ctx.get()) > 0 &&
            EVP_PKEY_sign(ctx.get(), nullptr, &n, val_bytes_at(data), val_length(data)) > 0) {
            std::vector<uint8_t> der(n);
            if (EVP_PKEY_sign(ctx.get(), der.data(), &n, val_bytes_at(data), val_length(data)) > 0) {
                const uint8_t* p = der.data();
                // The library answers one DER sequence, whereas the object keeps r and s apart, so
                // it is decoded with the length the second call set.
                if (DSA_SIG* sig = d2i_DSA_SIG(nullptr, &p, (long)n)) {
                    const BIGNUM *sr = nullptr, *ss = nullptr;
                    DSA_SIG_get0(sig, &sr, &ss);
                    // DSA_SIG_get0 lends the two numbers, which go away with DSA_SIG_free, so
                    // copies are made first.
                    r.reset(BN_dup(sr));
                    s.reset(BN_dup(ss));
                    ok = r && s;
                    DSA_SIG_free(sig);
                }
            }
        }
        // Runs whether or not the signing worked, and also clears any stored kinv and r.
        write_dsa_key(f, key.get());
    }
    // Any failed step above leaves ok false, so the signature fields are filled only when both
    // numbers exist.
    if (!ok) raise_error_0(ERR_OUT_OF_RANGE);
    Frame* sf = frm(val_object_frame(&signature));
    bignum_to_value(r.get(), frame_value(sf, SIG_R));
    bignum_to_value(s.get(), frame_value(sf, SIG_S));
    *RESULT_VALUE = signature;
    return RESULT_VALUE;
}

// dsa-verify-signature obj data signature
ZV_NATIVE(dsa_verify_signature) {
    (void)position;
    Frame* f = key_frame(arg(args, 0), DSA_COUNT);
    const Value* data = arg(args, 1);
    Frame* sf = key_frame(arg(args, 2), SIG_COUNT);
    // Both numbers are required, so a signature object fresh from dsa-make-signature without /sign
    // raises an error instead of answering false.
    Owned<BIGNUM> r = value_to_bignum(frame_value(sf, SIG_R), true);
    Owned<BIGNUM> s = value_to_bignum(frame_value(sf, SIG_S), true);
    Owned<EVP_PKEY> key = dsa_key(f, false);
    // Starts as an error, so a failure before the verify call itself is raised and not reported as
    // a false signature.
    int answer = -1;
    if (key) {
        DSA_SIG* sig = DSA_SIG_new();
        if (sig && DSA_SIG_set0(sig, r.get(), s.get())) {
            // DSA_SIG_set0 took ownership on success, so the owners must let go or the numbers
            // would be freed twice. If it fails they are still owned here and are freed as usual.
            r.release();
            s.release();
            unsigned char* der = nullptr;
            // With der null the library allocates the buffer, hence the OPENSSL_free below. The
            // encoding rebuilds the DER form that EVP_PKEY_verify expects from the two separate
            // numbers.
            int n = i2d_DSA_SIG(sig, &der);
            Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(crypto_library(), key.get(), nullptr));
            if (n > 0 && ctx && EVP_PKEY_verify_init(ctx.get()) > 0)
                answer = EVP_PKEY_verify(ctx.get(), der, (size_t)n, val_bytes_at(data), val_length(data));
            OPENSSL_free(der);
        }
        DSA_SIG_free(sig);
        write_dsa_key(f, key.get());
    }
    if (answer < 0) raise_error_0(ERR_OUT_OF_RANGE);
    // 1 is a match and 0 a mismatch, answered as true and false; negative results have already
    // been raised as errors.
    return logic_value(answer == 1);
}

bool init_rsa_component() {
    rsa_prototype = keep_prototype(STD_CRYPT_RSA, RSA_COUNT);
    return true;
}

// All three prototypes are checked here. A mismatch is fatal inside keep_prototype, so the
// function does not answer false.
bool init_dhdsa_component() {
    dh_prototype = keep_prototype(STD_CRYPT_DH, DH_COUNT);
    dsa_prototype = keep_prototype(STD_CRYPT_DSA, DSA_COUNT);
    dsa_sig_prototype = keep_prototype(STD_CRYPT_DSA_SIG, SIG_COUNT);
    return true;
}
