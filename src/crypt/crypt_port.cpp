// The crypt scheme: a direct binary port that encrypts or decrypts what is
// written to it with Blowfish, AES (our own, rijndael.cpp), DES, two- and
// three-key triple DES or RC4, in ECB or CBC with the chaining value carried
// across writes, holding an incomplete block until more data or update.
// The key schedules live natively in a session table (sessions.h), made from
// the port's key at open (or first use) and wiped when the port closes;
// locals/keystate holds only the session's ticket. The library ciphers run
// in ECB (or as the stream) and CBC is done here around them, so the
// chaining value is always the one in locals/init-vector.
#include "crypt/library.h"
#include "crypt/rijndael.h"
#include "crypt/sessions.h"
#include "ports/port.h"
#include "core/boot.h"
#include "core/components.h"
#include "core/diag.h"
#include "core/error.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Fields of the locals object (system/standard/crypt).
enum CryptLocal {
    // Slot numbers in the locals frame, starting at 1 because slot 0 is the object's own. Their
    // order must match the standard object, whose length init_crypt_component checks against
    // CL_COUNT (11).
    CL_ENCRYPT = 1, CL_KEYSTATE, CL_BLOCKBUF, CL_ALGORITHM, CL_KEYSTATESIZE, CL_BLOCKSIZE, CL_INBUF,
    CL_INIT_VECTOR, CL_BLOCK_CHAINING, CL_PADDING, CL_COUNT
};
// The room a new inbuf starts with, and the size above which read_port replaces an emptied one.
constexpr uint32_t INBUF_SIZE = 256;

// These values index the ciphers table and are stored in locals/algorithm, so the order here and
// the order of the rows must stay the same.
enum CipherId { BLOWFISH, RIJNDAEL, DES, DES2, DES3, ARCFOUR };

// Takes any key up to 576 bits, cut to 56 for export. A longer key is shortened, not refused.
uint32_t blowfish_bits(uint32_t r, bool e) { return std::min(r, e ? 56u : 576u); }
// Yields one of two sizes or 0 for refusal: 56 bits are seven bytes still to be spread, 64 are
// eight bytes with parity places. An 80-bit request gives 64. The two functions below do the same
// for two and three DES keys.
uint32_t des_bits(uint32_t r, bool e) { return e || r < 56 ? 0 : r < 64 ? 56 : 64; }
uint32_t des2_bits(uint32_t r, bool e) { return e || r < 112 ? 0 : r < 128 ? 112 : 128; }
uint32_t des3_bits(uint32_t r, bool e) { return e || r < 168 ? 0 : r < 192 ? 168 : 192; }
// An export request gives 0, which key_size_bits turns into an error.
uint32_t arcfour_bits(uint32_t r, bool e) { return e ? 0 : std::min(r, 128u); }

// One row for each cipher. A block_size of 0 is what the processing code tests to treat a cipher
// as a stream, and a null library_name goes with the branch that uses aes_set_key.
struct CipherDescriptor {
    const char* word;
    uint32_t schedule_size;
    uint32_t block_size;  // 0: the stream cipher
    uint32_t (*key_bits)(uint32_t requested, bool export_only);
    const char* library_name;  // its ECB (or stream) form; null for our own AES
};
const CipherDescriptor ciphers[] = {
    {"blowfish", 4168, 8, blowfish_bits, "BF-ECB"},
    {"rijndael", AES_SCHEDULE_SIZE, AES_BLOCK_SIZE, aes_key_bits, nullptr},
    {"des", 192, 8, des_bits, "DES-ECB"},
    {"des2", 384, 8, des2_bits, "DES-EDE-ECB"},
    {"des3", 576, 8, des3_bits, "DES-EDE3-ECB"},
    {"arcfour", 1032, 0, arcfour_bits, "RC4"},
};
constexpr int CIPHER_COUNT = 6;

// Holds either the AES schedule or the library context, as cipher tells. The direction is fixed
// when the session is made, so changing locals/encrypt later has no effect on it.
struct CipherSession {
    int cipher = 0;
    bool encrypt = true;
    AesContext aes{};
    Owned<EVP_CIPHER_CTX> library;
    ~CipherSession() { wipe_secret(&aes, sizeof aes); }  // the library wipes its own on free
};

Value* crypt_prototype = nullptr;
// Owns the sessions. The script side sees only tickets, so key material stays out of the port's
// values.
SessionTable<CipherSession> sessions;

[[noreturn]] void raise_spec(const Value* port) { raise_error_1(ERR_INVALID_SPEC, port_field(port, PF_HOST)); }

Frame* locals_frame(const Value* port) {
    Frame* f = port_locals_frame(port, crypt_prototype);
    if (!f) raise_spec(port);
    return f;
}
Value* local(const Value* port, int field) { return frame_value(locals_frame(port), (uint32_t)field); }
// Locals are ordinary values that a script can replace, so a field of another type reads as false
// here and as 0 in local_int.
bool local_true(const Value* port, int field) {
    const Value* v = local(port, field);
    return is_type(v, T_LOGIC) && val_logic(v);
}
int32_t local_int(const Value* port, int field) {
    const Value* v = local(port, field);
    return is_type(v, T_INTEGER) ? val_int(v) : 0;
}

// A binary of the locals, made fresh (empty, with room for `capacity`
// bytes) when the field holds anything else.
Series* byte_buffer(const Value* port, int field, uint32_t capacity) {
    Value* cell = local(port, field);
    // A binary with units wider than one byte is replaced too, since the callers count in bytes.
    // What the old field held is not carried over.
    if (!is_type(cell, T_BINARY) || ser_width(val_series(cell)) != 1) {
        Value fresh;
        set_series_value(&fresh, T_BINARY, make_series(capacity + 1, 1, false), 0);
        val_series(&fresh)->tail = 0;
        *local(port, field) = fresh;
        cell = local(port, field);
    }
    return val_series(cell);
}

// ---- keys -------------------------------------------------------------------------------------

void set_odd_parity(uint8_t* bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        // The low bit is cleared and then set only when the other seven hold an even number of
        // ones: 0x06 has two and becomes 0x07, while 0x02 has one and stays.
        uint8_t b = bytes[i] & 0xFE;
        bytes[i] = b | (uint8_t)(~__builtin_popcount(b) & 1);
    }
}

// 7 key bytes spread over the high seven bits of 8 (the low bit is parity).
void expand_des_key(const uint8_t* k, uint8_t* out) {
    out[0] = k[0];
    // Each output byte starts with the bits left over from the previous key byte. For i = 1, the
    // last bit of k[0] comes first, followed by the top seven bits of k[1]. The low bit is
    // overwritten by set_odd_parity.
    for (int i = 1; i <= 6; ++i) out[i] = (uint8_t)(k[i - 1] << (8 - i) | k[i] >> i);
    out[7] = (uint8_t)(k[6] << 1);
}

// The key bytes the cipher is set up with, for a key size of k bits.
std::vector<uint8_t> prepare_key(int cipher, const uint8_t* key, uint32_t key_length, uint32_t k) {
    uint32_t n = k / 8;
    std::vector<uint8_t> bytes(n, 0);
    // A rijndael key may be shorter than the size chosen: the rest is zeros.
    std::memcpy(bytes.data(), key, std::min(n, key_length));
    if (cipher == DES || cipher == DES2 || cipher == DES3) {
        // Tells the two DES forms apart by length: 7, 14 and 21 bytes lack parity places and grow
        // to 8, 16 and 24, while 8, 16 and 24 are no multiples of 7 and are used as given.
        if (n % 7 == 0) {
            std::vector<uint8_t> expanded(n / 7 * 8);
            for (uint32_t g = 0; g < n / 7; ++g) expand_des_key(bytes.data() + 7 * g, expanded.data() + 8 * g);
            // The packed key is wiped before the swap, because the vector that leaves scope
            // afterwards is the one that held it.
            wipe_secret(bytes.data(), bytes.size());
            bytes.swap(expanded);
        }
        set_odd_parity(bytes.data(), bytes.size());
    }
    return bytes;
}

// The key's byte count and the size the cipher's rule gives (505 when refused).
uint32_t key_size_bits(const Value* port, int cipher) {
    const Value* key = port_field(port, PF_KEY);
    if (!is_string_type(val_type(key))) raise_spec(port);
    // The key is measured from its head, whatever its index, which matches session_of reading it
    // from the series' first byte.
    uint64_t requested = (uint64_t)val_tail(key) * 8;
    const Value* strength = port_field(port, PF_STRENGTH);
    // An integer strength can only lower the size: a 16-byte key with strength 64 counts as 64
    // bits, and 256 changes nothing. A negative strength becomes 0 and is refused below.
    if (is_type(strength, T_INTEGER) && val_int(strength) < (int64_t)requested)
        requested = (uint64_t)std::max(val_int(strength), 0);
    bool export_only = is_any_word_type(val_type(strength)) &&
                       val_word_canon(strength) == symbol_canon(intern_word("export"));
    uint32_t k = ciphers[cipher].key_bits((uint32_t)std::min<uint64_t>(requested, 0xFFFFFFFF), export_only);
    // An empty key (or one that leaves no whole byte) is no key.
    if (k < 8 || val_tail(key) == 0) raise_spec(port);
    return k;
}

int cipher_of(const Value* port) {
    int32_t i = local_int(port, CL_ALGORITHM);
    // An index outside the table falls back to cipher 0, so a changed field cannot lead past the
    // rows.
    return i >= 0 && i < CIPHER_COUNT ? i : 0;
}

// The session of the port, set up from its key when there is none yet.
CipherSession* session_of(const Value* port) {
    // An existing session is used as it is. The key, strength and algorithm fields are read again
    // only when the ticket finds none.
    if (CipherSession* s = sessions.find(local(port, CL_KEYSTATE))) return s;
    int cipher = cipher_of(port);
    uint32_t k = key_size_bits(port, cipher);
    const Value* key = port_field(port, PF_KEY);
    std::vector<uint8_t> bytes = prepare_key(cipher, ser_bytes(val_series(key)), val_tail(key), k);
    auto s = std::make_unique<CipherSession>();
    s->cipher = cipher;
    s->encrypt = local_true(port, CL_ENCRYPT);
    bool ready = true;
    if (cipher == RIJNDAEL) {
        aes_set_key(&s->aes, (uint32_t)bytes.size(), bytes.data());
    } else {
        Owned<EVP_CIPHER> algorithm(EVP_CIPHER_fetch(crypto_library(), ciphers[cipher].library_name, nullptr));
        s->library.reset(EVP_CIPHER_CTX_new());
        int length = (int)bytes.size();
        // The order matters: the algorithm is set first so that the context has a key length, the
        // length is adjusted while no key is in place, and only then is the key given. The length
        // is set only when it differs from the cipher's own. The first step to fail skips the
        // rest.
        ready = algorithm && s->library &&
                EVP_CipherInit_ex2(s->library.get(), algorithm.get(), nullptr, nullptr, s->encrypt, nullptr) &&
                (EVP_CIPHER_CTX_get_key_length(s->library.get()) == length ||
                 EVP_CIPHER_CTX_set_key_length(s->library.get(), length)) &&
                EVP_CipherInit_ex2(s->library.get(), nullptr, bytes.data(), nullptr, s->encrypt, nullptr) &&
                EVP_CIPHER_CTX_set_padding(s->library.get(), 0);
    }
    // The key bytes are wiped before the failure check, since raise_spec does not return.
    wipe_secret(bytes.data(), bytes.size());
    if (!ready) raise_spec(port);
    Value ticket;
    sessions.add(std::move(s), &ticket);
    *local(port, CL_KEYSTATE) = ticket;
    return sessions.find(&ticket);
}

// ---- processing -------------------------------------------------------------------------------

void run_library(CipherSession* s, const uint8_t* in, uint8_t* out, uint32_t n) {
    int produced = 0;
    // A failed update still fills the output, with zeros, so the number of bytes passed on stays
    // n.
    if (n && !EVP_CipherUpdate(s->library.get(), out, &produced, in, (int)n)) std::memset(out, 0, n);
}

void one_block(CipherSession* s, const uint8_t* in, uint8_t* out, uint32_t block) {
    if (s->cipher == RIJNDAEL) aes_ecb(in, out, &s->aes, s->encrypt);
    else run_library(s, in, out, block);
}

// Processes n bytes (whole blocks for a block cipher) and appends them to inbuf.
void process(const Value* port, CipherSession* s, const uint8_t* in, uint32_t n) {
    if (!n) return;
    const CipherDescriptor& c = ciphers[s->cipher];
    std::vector<uint8_t> out(n);
    uint32_t block = c.block_size;
    // This test comes first, so a stream cipher never reaches the chaining setting, which
    // init_port leaves at 1 for it.
    if (block == 0) {
        run_library(s, in, out.data(), n);
    } else if (local_int(port, CL_BLOCK_CHAINING) == 0) {
        // Without chaining each block stands alone, so equal input blocks give equal output
        // blocks.
        for (uint32_t at = 0; at + block <= n; at += block) one_block(s, in + at, out.data() + at, block);
    } else {
        // The chaining value: locals/init-vector, made a whole block when it is not.
        Series* iv = byte_buffer(port, CL_INIT_VECTOR, block);
        // A vector that is too short is filled up with zeros: 5 bytes with a block of 8 gain 3.
        // This comes before the pointer to its bytes is taken, as appending may need a larger
        // buffer.
        if (iv->tail < block) {
            std::vector<uint8_t> zeros(block - iv->tail, 0);
            append_series_units(iv, zeros.data(), (uint32_t)zeros.size());
        }
        uint8_t* chain = ser_bytes(iv);
        for (uint32_t at = 0; at + block <= n; at += block) {
            uint8_t work[16];
            if (s->encrypt) {
                // Encryption mixes in the previous output block before the cipher runs. Copying
                // the result over chain writes straight into the init-vector field, which is how
                // the next write goes on from here.
                for (uint32_t i = 0; i < block; ++i) work[i] = in[at + i] ^ chain[i];
                one_block(s, work, out.data() + at, block);
                std::memcpy(chain, out.data() + at, block);
            } else {
                // Decryption needs two chaining values at once: the old one to finish this block,
                // and this block's ciphertext, kept in work, for the next. The old one must be
                // used before it is replaced.
                std::memcpy(work, in + at, block);
                one_block(s, work, out.data() + at, block);
                for (uint32_t i = 0; i < block; ++i) out[at + i] ^= chain[i];
                std::memcpy(chain, work, block);
            }
        }
    }
    // The result goes to the end of inbuf, behind anything not yet read.
    append_series_units(byte_buffer(port, CL_INBUF, INBUF_SIZE), out.data(), n);
    wipe_secret(out.data(), n);
}

// ---- the actions ------------------------------------------------------------------------------

Value* init_port(Value* frame) {
    Value port = frame[0];
    // Errors raised through raise_spec show the host field, so it is emptied before the checks.
    set_none(port_field(&port, PF_HOST));
    if (is_type(frame + 1, T_URL)) raise_spec(&port);
    GcProtectScope protect;
    Frame* locals = copy_frame(frm(val_object_frame(crypt_prototype)), false);
    set_object_value(port_field(&port, PF_LOCALS), locals);
    // Slot 0 of the copy would otherwise go on naming the object it was copied from.
    if (is_type(frame_value(locals, 0), T_OBJECT)) set_object_value(frame_value(locals, 0), locals);

    const Value* direction = port_field(&port, PF_DIRECTION);
    if (!is_any_word_type(val_type(direction)) || !is_string_type(val_type(port_field(&port, PF_KEY))))
        raise_spec(&port);
    bool encrypt;
    if (val_word_canon(direction) == symbol_canon(intern_word("encrypt"))) encrypt = true;
    else if (val_word_canon(direction) == symbol_canon(intern_word("decrypt"))) encrypt = false;
    else raise_spec(&port);
    // Must be stored before session_of is called below, which takes the direction from this field.
    // The same goes for the algorithm index.
    set_logic(local(&port, CL_ENCRYPT), encrypt);

    int cipher = 0;
    const Value* algorithm = port_field(&port, PF_ALGORITHM);
    if (is_any_word_type(val_type(algorithm))) {
        // A word that matches no row leaves -1 and is refused. A field that is not a word at all
        // selects row 0, blowfish.
        cipher = -1;
        for (int i = 0; i < CIPHER_COUNT; ++i)
            if (val_word_canon(algorithm) == symbol_canon(intern_word(ciphers[i].word))) cipher = i;
        if (cipher < 0) raise_spec(&port);
    }
    const CipherDescriptor& c = ciphers[cipher];
    set_integer(local(&port, CL_ALGORITHM), cipher);
    set_integer(local(&port, CL_KEYSTATESIZE), (int32_t)c.schedule_size);
    uint32_t k = key_size_bits(&port, cipher);
    // The size found replaces the strength given, so open works out the same one. A 16-byte
    // blowfish key with export strength gives 56 bits here, and the stored 56 limits it to 56
    // again later.
    set_integer(port_field(&port, PF_STRENGTH), (int32_t)k);
    set_integer(local(&port, CL_BLOCKSIZE), (int32_t)c.block_size);
    // The key is set up now, so a key the cipher refuses fails here; the
    // schedule itself is kept from open on, so a port never opened holds none.
    set_none(local(&port, CL_KEYSTATE));
    session_of(&port);
    sessions.release(local(&port, CL_KEYSTATE));
    set_none(local(&port, CL_KEYSTATE));

    Value cell;
    set_series_value(&cell, T_BINARY, make_series(c.block_size + 1, 1, false), 0);
    val_series(&cell)->tail = 0;
    *local(&port, CL_BLOCKBUF) = cell;
    const Value* chaining = port_field(&port, PF_BLOCK_CHAINING);
    // Only the word ecb turns chaining off; any other value, or none, leaves it on.
    bool ecb = c.block_size && is_any_word_type(val_type(chaining)) &&
               val_word_canon(chaining) == symbol_canon(intern_word("ecb"));
    set_integer(local(&port, CL_BLOCK_CHAINING), ecb ? 0 : 1);
    // Emptying the field first makes byte_buffer create a new series; a binary copied from the
    // prototype would be kept.
    set_none(local(&port, CL_INBUF));
    byte_buffer(&port, CL_INBUF, INBUF_SIZE);
    // The first blocksize bytes of the port's init-vector, zeros past its end.
    std::vector<uint8_t> iv(c.block_size, 0);
    const Value* given = port_field(&port, PF_INIT_VECTOR);
    if (is_type(given, T_BINARY) && !iv.empty())
        std::memcpy(iv.data(), val_bytes_at(given), std::min<size_t>(iv.size(), val_length(given)));
    // The vector is stored as a new value, so chaining, which overwrites it in place, does not
    // touch the port's own init-vector field.
    set_string_value(&cell, iv.data(), (uint32_t)iv.size());
    set_val_type(&cell, T_BINARY);
    *local(&port, CL_INIT_VECTOR) = cell;
    const Value* padding = port_field(&port, PF_PADDING);
    set_logic(local(&port, CL_PADDING), is_type(padding, T_LOGIC) && val_logic(padding));
    *RESULT_VALUE = port;
    return RESULT_VALUE;
}

Value* open_port(Value* frame) {
    Value port = frame[0];
    // Sets up the key again after init dropped it. A port that still has a session keeps it.
    session_of(&port);
    set_port_flags(&port, port_flags(&port) | PORT_DIRECT | PORT_BINARY);
    set_port_state_int(&port, PS_TAIL, 0);
    return UNSET_VALUE;
}

Value* write_port(Value* frame) {
    Value port = frame[0];
    const Value* data = frame + 1;
    if (!is_string_type(val_type(data))) raise_error_1(ERR_INVALID_ARG, data);
    GcProtectScope protect;
    push_gc_protect(data);
    int64_t num = port_state_int(&port, PS_NUM);
    // A negative count writes nothing, and a larger one is limited to the data present from its
    // index on.
    uint32_t n = num < 0 ? 0 : (uint32_t)std::min<int64_t>(num, val_length(data));
    CipherSession* s = session_of(&port);
    // Working from a private copy keeps the input steady while the port's buffers grow. It may be
    // plaintext, so it is wiped at the end.
    std::vector<uint8_t> bytes(val_bytes_at(data), val_bytes_at(data) + n);
    uint32_t block = ciphers[s->cipher].block_size;
    if (block == 0) {
        process(&port, s, bytes.data(), n);
    } else {
        Series* pending = byte_buffer(&port, CL_BLOCKBUF, block);
        // A held part is shorter than a block. The limit keeps that true even if the field was
        // changed, so block - p is at least 1 and the part fits into first.
        uint32_t p = std::min(pending->tail, block - 1);
        uint32_t at = 0;
        // Too little for a whole block, so the input is only held. With a block of 8 and 3 bytes
        // held, 4 more make 7 and nothing is processed.
        if (p + n < block) {
            pending->tail = p;
            if (n) append_series_units(pending, bytes.data(), n);
            at = n;
        } else {
            // The held bytes are completed first to keep the order. With a block of 8, 3 held and
            // 15 written, 5 complete the first block, 8 form a second and the last 2 are held.
            if (p > 0) {
                uint8_t first[16];
                std::memcpy(first, ser_bytes(pending), p);
                std::memcpy(first + p, bytes.data(), block - p);
                at = block - p;
                pending->tail = 0;
                process(&port, s, first, block);
                wipe_secret(first, sizeof first);
            }
            uint32_t whole = (n - at) / block * block;
            process(&port, s, bytes.data() + at, whole);
            at += whole;
            pending = byte_buffer(&port, CL_BLOCKBUF, block);
            pending->tail = 0;
            if (at < n) append_series_units(pending, bytes.data() + at, n - at);
        }
    }
    wipe_secret(bytes.data(), bytes.size());
    // The count is of input taken, including bytes only held, not of output produced.
    set_integer(RESULT_VALUE, (int32_t)n);
    return RESULT_VALUE;
}

Value* update_port(Value* frame) {
    Value port = frame[0];
    CipherSession* s = session_of(&port);
    uint32_t block = ciphers[s->cipher].block_size;
    // A stream cipher holds nothing back, so there is nothing to finish.
    if (block == 0) return UNSET_VALUE;
    bool padding = local_true(&port, CL_PADDING);
    Series* pending = byte_buffer(&port, CL_BLOCKBUF, block);
    uint32_t p = std::min(pending->tail, block - 1);
    uint8_t last[16] = {0};
    // A held part is filled with zeros to a full block. When encrypting with padding a block is
    // added even if nothing is held, so that the decrypting side always finds a count.
    if (p > 0 || (padding && s->encrypt)) {
        std::memcpy(last, ser_bytes(pending), p);
        // The last byte tells how many bytes were added: 5 held bytes in a block of 8 give two
        // zeros and a 3, and an empty part gives seven zeros and an 8.
        if (padding && s->encrypt) last[block - 1] = (uint8_t)(block - p);
        pending->tail = 0;
        process(&port, s, last, block);
        wipe_secret(last, sizeof last);
    }
    // When decrypting, the last byte of the output is taken as that count: a 3 removes three
    // bytes. A count of 0 or above the block size removes nothing, and bytes already read are
    // never taken back.
    if (padding && !s->encrypt) {
        Value* cell = local(&port, CL_INBUF);
        Series* in = byte_buffer(&port, CL_INBUF, INBUF_SIZE);
        uint32_t from = std::min(val_index(cell), in->tail);
        if (in->tail > from) {
            uint32_t c = ser_bytes(in)[in->tail - 1];
            if (c >= 1 && c <= block) in->tail -= std::min(c, in->tail - from);
        }
    }
    return UNSET_VALUE;
}

Value* read_port(Value* frame) {
    Value port = frame[0];
    Value destination = frame[1];
    if (!is_string_type(val_type(&destination))) raise_error_1(ERR_INVALID_ARG, &destination);
    Series* in = byte_buffer(&port, CL_INBUF, INBUF_SIZE);
    Value* cell = local(&port, CL_INBUF);
    uint32_t from = std::min(val_index(cell), in->tail);
    uint32_t available = in->tail - from;
    Series* d = val_series(&destination);
    int64_t room = (int64_t)ser_capacity(d) - d->tail - 1;
    // Nothing is copied here; the result is the number of bytes waiting, so a caller with a full
    // destination can tell that output remains.
    if (available == 0 || room <= 0) {
        set_integer(RESULT_VALUE, (int32_t)available);
        return RESULT_VALUE;
    }
    int64_t k = std::min<int64_t>(available, room);
    int32_t num = port_state_int(&port, PS_NUM);
    // A negative count sets no limit, so as much is copied as is available and fits.
    if (num >= 0) k = std::min<int64_t>(k, num);
    std::memcpy(ser_bytes(d) + d->tail, ser_bytes(in) + from, (size_t)k);
    d->tail += (uint32_t)k;
    terminate_series(d);
    from += (uint32_t)k;
    // Once all is read, the buffer is wiped and reused from its start, or replaced by a small one
    // if it had grown. Until then only the index moves, and the bytes already read stay in front
    // of it.
    if (from >= in->tail) {
        wipe_secret(ser_bytes(in), in->tail);
        if (in->size > INBUF_SIZE + 1) {
            set_none(local(&port, CL_INBUF));
            byte_buffer(&port, CL_INBUF, INBUF_SIZE);
        } else {
            in->tail = 0;
            set_val_index(local(&port, CL_INBUF), 0);
        }
    } else {
        set_val_index(local(&port, CL_INBUF), from);
    }
    set_integer(RESULT_VALUE, (int32_t)k);
    return RESULT_VALUE;
}

Value* close_port(Value* frame) {
    Value port = frame[0];
    Value* cell = port_locals_cell_or_null(&port, CL_KEYSTATE);
    if (!cell) return UNSET_VALUE;
    sessions.release(cell);
    // With the ticket gone, a later write or update finds no session and makes a new one from the
    // port's key.
    set_none(cell);
    return UNSET_VALUE;
}

Value* crypt_device(Value* frame, int action) {
    switch (action) {
    case A_INIT: return init_port(frame);
    case A_OPEN: return open_port(frame);
    case A_READ: return read_port(frame);
    case A_WRITE: return write_port(frame);
    case A_UPDATE: return update_port(frame);
    case A_CLOSE: return close_port(frame);
    default: raise_bad_port_action(action);
    }
}

}  // namespace

uint32_t cipher_sessions_in_use() { return sessions.in_use(); }  // for tests

ZV_NATIVE(crypt_strengthq) {
    (void)args; (void)position;
    // The answer is fixed and does not depend on the ciphers or on any port.
    init_word_cell(RESULT_VALUE, intern_word("full"));
    return RESULT_VALUE;
}

bool init_crypt_component() {
    // The prototype must outlive every collection, so it is kept in a root cell. Ports can be made
    // only after this has run, because init_port copies it.
    crypt_prototype = alloc_root_cell();
    *crypt_prototype = *standard_object_cell(STD_CRYPT);
    if (!is_type(crypt_prototype, T_OBJECT) || frame_length(frm(val_object_frame(crypt_prototype))) < CL_COUNT)
        fatal_error(405);
    register_device(intern_word("crypt"), crypt_device, nullptr);
    return true;
}
