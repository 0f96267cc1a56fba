// The ssl and tls schemes: a TLS client over a tcp sub-port. The port relays
// its sub-port until it is made secure; then OpenSSL runs the protocol over a
// BIO of ours ("port") whose reads and writes are read and write actions on
// the sub-port, so every record still goes through the port layer and the
// wait loop. A BIO callback never lets an exception through the library: a
// language error becomes -1, anything else (a halt) is rethrown afterwards.
#include "ports/net_socket.h"
#include "ports/port_io.h"
#include "ports/file_port.h"
#include "ports/security.h"
#include "ports/wait.h"
#include "core/components.h"
#include "core/context.h"
#include "core/error.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace {

// SECURE_BIT has two readings: with a slot of 0 or more the connection is secure, and with slot -1
// it is a request that open_ssl_port carries out.
constexpr uint32_t SECURE_BIT = 0x1, ANON_DH_BIT = 0x8;
constexpr int BIO_TYPE_PORT = 0x514 | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR;
// This text is what a script reads back before it sets a list. The handshake passes a list to
// OpenSSL only once ciphers_set is nonzero, so this default does not reach the library by itself.
const char default_ciphers[] = "ALL:!ADH:RC4+RSA:+SSLv2:@STRENGTH";

// The SSL record kept as a binary in state/misc's first value.
struct SslRecord {
    int32_t slot;      // in the sub-port table; -1 when not secure
    uint32_t flags;    // SECURE_BIT, ANON_DH_BIT
    uint32_t tls_only; // the tls scheme (the tls1 method)
    uint32_t ciphers_set;  // the script gave a cipher list of its own
};

// One secure connection per table slot; the root block holds the sub-ports.
struct SecureSlot {
    SSL* ssl = nullptr;
    std::exception_ptr pending;  // a non-language exception caught in a BIO call
    bool sub_port_failed = false;
    Value failure{};             // the language error a sub-port raised (not GC-held; copied out at once)
};
// Indexed in step with the block in sub_port_table: entry i here belongs to the sub-port in cell i
// there.
std::vector<SecureSlot> secure_slots;
Value* sub_port_table = nullptr;  // root cell: a block of sub-ports, none for free slots
// Built by the first handshake that needs it and replaced when a later one names a different CA
// file.
SSL_CTX* shared_context = nullptr;
std::string context_ca_file;      // the CA file loaded into the shared context
BIO_METHOD* port_bio_method = nullptr;

// ---- the record -------------------------------------------------------------------------------

Value* misc_block(const Value* port) {
    Value* misc = port_state_field(port, PS_MISC);
    if (!is_type(misc, T_BLOCK) || val_length(misc) < 2 || !is_type(val_block_at(misc), T_BINARY))
        raise_error_1(ERR_INVALID_SPEC, port);
    return misc;
}

SslRecord* record_of(const Value* port) {
    Value* binary = val_block_at(misc_block(port));
    // The record is four 4-byte fields, so a binary of fewer than 16 bytes is refused before the
    // cast.
    if (val_length(binary) < sizeof(SslRecord)) raise_error_1(ERR_INVALID_SPEC, port);
    // The result points into the binary's own bytes, so writes through it change the port's state
    // directly, and it is valid only as long as that series stays in place.
    return reinterpret_cast<SslRecord*>(val_bytes_at(binary));
}

Value* ciphers_cell(const Value* port) { return val_block_at(misc_block(port)) + 1; }

void make_record(const Value* port, bool tls_only) {
    // The new series are at first known only to C++ locals, so collection is held off until they
    // hang from the port.
    GcDisableScope no_collection;
    Series* misc = make_block(nullptr, 2);
    set_series_value(port_state_field(port, PS_MISC), T_BLOCK, misc, 0);
    // The extra byte is room for the terminator that terminate_series writes after the record.
    Series* bytes = make_series(sizeof(SslRecord) + 1, 1, false);
    // Slot -1 marks a port without a TLS connection, which connection_of turns into a null
    // pointer.
    SslRecord record{-1, 0, tls_only ? 1u : 0u, 0};
    std::memcpy(ser_bytes(bytes), &record, sizeof record);
    bytes->tail = sizeof record;
    terminate_series(bytes);
    Value v;
    set_series_value(&v, T_BINARY, bytes, 0);
    append_value(misc, &v);
    set_string_value(&v, default_ciphers, sizeof default_ciphers - 1);
    append_value(misc, &v);
}

Value* sub_port_of(const Value* port) { return port_field(port, PF_SUB_PORT); }

SSL* connection_of(const Value* port) {
    int32_t slot = record_of(port)->slot;
    // The slot number comes out of the port's binary, so it is checked against the vector before
    // use.
    return slot >= 0 && (size_t)slot < secure_slots.size() ? secure_slots[(size_t)slot].ssl : nullptr;
}

// ---- the sub-port table ------------------------------------------------------------------------

int take_table_slot(const Value* sub_port) {
    Series* table = val_series(sub_port_table);
    for (uint32_t i = 0; i < table->tail; ++i) {
        Value* cell = ser_cell(table, i);
        if (is_none(cell)) {
            *cell = *sub_port;
            return (int)i;
        }
    }
    append_value(table, sub_port);
    // The vector has to grow with the block, since callers index it with the returned slot at
    // once.
    secure_slots.resize(table->tail);
    return (int)table->tail - 1;
}

void release_table_slot(int slot) {
    // Slot -1 and numbers past the table are ignored.
    if (slot < 0 || (uint32_t)slot >= val_series(sub_port_table)->tail) return;
    set_none(ser_cell(val_series(sub_port_table), (uint32_t)slot));
    SecureSlot& s = secure_slots[(size_t)slot];
    // SSL_free also frees the BIO attached by SSL_set_bio, so the BIO needs no release of its own.
    if (s.ssl) SSL_free(s.ssl);
    s = SecureSlot{};
}

// ---- the BIO "port" -----------------------------------------------------------------------------

// The BIO's sub-port action under a catch: the count, -4 (retry) or -1.
int sub_port_transfer(BIO* bio, int action, const uint8_t* data, int n, uint8_t* into) {
    // OpenSSL looks at these flags after a transfer, so one left from an earlier call would make a
    // real failure look like a wait.
    BIO_clear_retry_flags(bio);
    int slot = BIO_get_fd(bio, nullptr);
    if (slot < 0 || (uint32_t)slot >= val_series(sub_port_table)->tail) return -1;
    SecureSlot& record = secure_slots[(size_t)slot];
    try {
        GcProtectScope protect;
        Value sub = *ser_cell(val_series(sub_port_table), (uint32_t)slot);
        // The port action can allocate and so collect; the local copy of the sub-port and the
        // buffer below are registered so that both survive it.
        push_gc_protect(&sub);
        Series* s = make_series((uint64_t)n + 2, 1, false);
        s->tail = 0;
        if (data) {
            std::memcpy(ser_bytes(s), data, (size_t)n);
            s->tail = (uint32_t)n;
        }
        terminate_series(s);
        Value buffer;
        set_series_value(&buffer, T_BINARY, s, 0);
        push_gc_protect(&buffer);
        // The action takes its transfer size from the port's state, not from the buffer.
        set_port_state_int(&sub, PS_NUM, n);
        Value* r = action == A_READ ? try_port_action(&sub, A_READ, &buffer)
                                    : try_port_action(&sub, A_WRITE, &buffer);
        if (is_type(r, T_ERROR)) {
            if (val_error_code(r) == ERR_WOULD_BLOCK) {
                BIO_set_retry_special(bio);
                if (action == A_READ) BIO_set_retry_read(bio); else BIO_set_retry_write(bio);
                // The retry flags carry the meaning here: with them set, SSL_get_error reports a
                // wanted read or write, which the port's actions answer as -4.
                return 0;
            }
            // The error is kept in the slot because the library can only be told -1; handshake
            // looks at it after SSL_connect returns.
            record.sub_port_failed = true;
            record.failure = *r;
            return -1;
        }
        // A sub-port may answer with something other than an integer: for a write that counts as
        // all n bytes sent, for a read as none received.
        int count = is_type(r, T_INTEGER) ? (int)val_int(r) : (action == A_READ ? 0 : n);
        if (count == -4 || count == -3) {
            if (action == A_READ) BIO_set_retry_read(bio); else BIO_set_retry_write(bio);
            return 0;
        }
        if (count < 0) return -1;
        if (into) {
            // The count is limited both by what the buffer holds and by the room the library gave.
            // An answer of 300 with 5 bytes in the buffer copies 5.
            count = std::min<int>(count, (int)val_series(&buffer)->tail);
            count = std::min(count, n);
            std::memcpy(into, ser_bytes(val_series(&buffer)), (size_t)count);
        }
        return count;
    } catch (...) {
        // Unwinding through OpenSSL's C frames is not allowed, so the exception waits in the slot
        // until the code that called the library picks it up.
        record.pending = std::current_exception();
        return -1;
    }
}

int port_bio_write(BIO* bio, const char* data, int n) {
    if (n <= 0) return 0;
    return sub_port_transfer(bio, A_WRITE, reinterpret_cast<const uint8_t*>(data), n, nullptr);
}

int port_bio_read(BIO* bio, char* buffer, int n) {
    if (n <= 0) return 0;
    return sub_port_transfer(bio, A_READ, nullptr, n, reinterpret_cast<uint8_t*>(buffer));
}

int port_bio_puts(BIO* bio, const char* text) { return port_bio_write(bio, text, (int)std::strlen(text)); }

long port_bio_control(BIO* bio, int command, long number, void* pointer) {
    switch (command) {
    case BIO_CTRL_GET_CLOSE: return BIO_get_shutdown(bio);
    case BIO_C_SET_FD:
        // The number is stored in the data pointer itself, not behind it, so there is nothing to
        // allocate or free. It is a table slot, not a socket descriptor.
        BIO_set_data(bio, reinterpret_cast<void*>((intptr_t)*static_cast<int*>(pointer)));
        // BIO reads and writes are refused by the library until this is set, so BIO_set_fd must
        // come before any transfer.
        BIO_set_init(bio, 1);
        BIO_set_shutdown(bio, (int)number);
        return 1;
    case BIO_CTRL_SET_CLOSE: BIO_set_shutdown(bio, (int)number); return 1;
    // Transfers go straight to the sub-port, so there is nothing to flush, but the library takes
    // any other answer as a failed flush and would stop the handshake.
    case BIO_CTRL_FLUSH: case BIO_CTRL_DUP: return 1;
    case BIO_C_GET_FD: {
        if (!BIO_get_init(bio)) return -1;
        int slot = (int)reinterpret_cast<intptr_t>(BIO_get_data(bio));
        if (pointer) *static_cast<int*>(pointer) = slot;
        return slot;
    }
    // Zero also answers queries such as pending bytes and end of file, which this BIO does not
    // track.
    default: return 0;
    }
}

int port_bio_create(BIO* bio) {
    BIO_set_init(bio, 0);
    BIO_set_data(bio, nullptr);
    BIO_clear_flags(bio, ~0);
    return 1;
}

// The BIO owns neither the slot nor the sub-port; release_table_slot deals with those.
int port_bio_destroy(BIO* bio) { return bio ? 1 : 0; }

BIO_METHOD* bio_method() {
    // The method table is made once and shared by all connections.
    if (port_bio_method) return port_bio_method;
    port_bio_method = BIO_meth_new(BIO_TYPE_PORT, "port");
    BIO_meth_set_write(port_bio_method, port_bio_write);
    BIO_meth_set_read(port_bio_method, port_bio_read);
    BIO_meth_set_puts(port_bio_method, port_bio_puts);
    BIO_meth_set_ctrl(port_bio_method, port_bio_control);
    BIO_meth_set_create(port_bio_method, port_bio_create);
    BIO_meth_set_destroy(port_bio_method, port_bio_destroy);
    return port_bio_method;
}

// ---- errors ---------------------------------------------------------------------------------------

// The oldest queued library error as 612 (its text), else 512.
[[noreturn]] void raise_ssl_error() {
    // The code is taken off the queue before the rest is cleared, so that leftovers cannot be
    // blamed on a later call.
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (!code) raise_error_0(ERR_TIMEOUT);
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    // The reason part alone reads best: "certificate verify failed".
    const char* reason = ERR_reason_error_string(code);
    Value message;
    if (reason) set_string_value(&message, reason, (uint32_t)std::strlen(reason));
    else set_string_value(&message, text, (uint32_t)std::strlen(text));
    raise_error_1(ERR_SSL_ERROR, &message);
}

// After a library call: a halt caught in the BIO goes on; a sub-port's
// language error (a time-out, a reset) is raised as it was.
void rethrow_bio_failure(int slot) {
    SecureSlot& s = secure_slots[(size_t)slot];
    if (s.pending) {
        std::exception_ptr e = s.pending;
        // Cleared before the throw, so that the next call on this connection does not raise the
        // same exception again.
        s.pending = nullptr;
        ERR_clear_error();
        std::rethrow_exception(e);
    }
}

// ---- the shared context and the handshake ---------------------------------------------------------

// The script's CA file (the global word ssl-ca-file: a file! or none) as a
// local path, or empty.
std::string script_ca_file() {
    Value* cell = global_value_cell(intern_word("ssl-ca-file"));
    // A missing word or a value of another type gives an empty path, and the context then relies
    // on the default verify paths alone.
    if (!cell || !is_type(cell, T_FILE)) return {};
    // The file policy is consulted before the name is resolved and passed to OpenSSL.
    check_security(0, SEC_FILE, cell);
    return local_path_of(resolve_file_text(cell));
}

SSL_CTX* context_for(const std::string& ca_file) {
    // The comparison is by path text. While it stays the same, all handshakes share one context
    // and its loaded certificates.
    if (shared_context && ca_file == context_ca_file) return shared_context;
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (!context) raise_ssl_error();
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // Servers that close without a closing alert end the data as a close would.
    SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_COMPRESSION);
    // Partial writes let write_ssl_port answer a smaller count than asked. The moving buffer is
    // needed because that function copies its data anew each call, so a repeated write comes from
    // a different address.
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Without this a client's handshake would go on even when the server's certificate fails
    // verification.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    // Missing default paths are not fatal, since a CA file may still supply the roots; the queue
    // is cleared so that a later error is not reported as this one.
    if (SSL_CTX_set_default_verify_paths(context) != 1) ERR_clear_error();
    if (!ca_file.empty() && SSL_CTX_load_verify_locations(context, ca_file.c_str(), nullptr) != 1) {
        // The new context is dropped before the error is raised, and the earlier shared one stays
        // in use.
        SSL_CTX_free(context);
        raise_ssl_error();
    }
    if (shared_context) SSL_CTX_free(shared_context);  // connections keep their own reference
    shared_context = context;
    context_ca_file = ca_file;
    return context;
}

// The host as text and whether it is an address.
std::string host_of(const Value* port, bool* is_address) {
    const Value* host = port_field(port, PF_HOST);
    *is_address = false;
    if (is_type(host, T_TUPLE)) {
        *is_address = true;
        std::string text;
        for (int i = 0; i < val_tuple_len(host); ++i) {
            if (i) text += '.';
            text += std::to_string(val_tuple(host)[i]);
        }
        return text;
    }
    if (is_string_type(val_type(host))) {
        std::string text(reinterpret_cast<const char*>(val_bytes_at(host)), val_length(host));
        *is_address = !text.empty() && text.find_first_not_of("0123456789.") == std::string::npos;
        return text;
    }
    return {};
}

// Runs fn with the sub-port's no-wait flag cleared, putting it back after.
template <class F> auto with_waiting(const Value* sub, F fn) {
    // Saving just this one bit matters: the restore adds it back with an or, so other flags that
    // fn changed meanwhile are kept.
    uint32_t saved = port_flags(sub) & PORT_NO_WAIT;
    set_port_flags(sub, port_flags(sub) & ~PORT_NO_WAIT);
    struct Restore {
        const Value* sub; uint32_t saved;
        // Being a destructor, this also runs when fn throws.
        ~Restore() { set_port_flags(sub, port_flags(sub) | saved); }
    } restore{sub, saved};
    return fn();
}

// Makes the connection in a fixed order: context, SSL object, expected peer name, table slot, then
// the BIO that refers to the slot. On success the record holds the slot and SECURE_BIT; on failure
// the slot is released and the most telling error is raised.
void handshake(const Value* port) {
    SslRecord* record = record_of(port);
    // A port of the tls scheme stops here with an error naming that scheme, before any context or
    // slot is taken.
    if (record->tls_only) {
        Value word;
        init_word_cell(&word, intern_word("tls"));
        raise_error_1(ERR_FEATURE_NA, &word);
    }
    SSL_CTX* context = context_for(script_ca_file());
    ERR_clear_error();
    SSL* ssl = SSL_new(context);
    if (!ssl) raise_ssl_error();
    const Value* cipher_text = ciphers_cell(port);
    // A list that was set while no connection existed is first judged by the library here.
    if (record->ciphers_set && is_string_type(val_type(cipher_text))) {
        std::string list(reinterpret_cast<const char*>(val_bytes_at(cipher_text)), val_length(cipher_text));
        if (SSL_set_cipher_list(ssl, list.c_str()) != 1) {
            SSL_free(ssl);
            raise_ssl_error();
        }
    }
    bool address = false;
    std::string host = host_of(port, &address);
    if (address) {
        // An address is matched against the certificate's IP entries, and no server name is sent
        // because that extension carries host names only.
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl, host.c_str());
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        // Verifying the peer covers the certificate chain; this adds the check that the
        // certificate was issued for this host.
        SSL_set1_host(ssl, host.c_str());
    }
    Value sub = *sub_port_of(port);
    int slot = take_table_slot(&sub);
    secure_slots[(size_t)slot].ssl = ssl;
    record = record_of(port);
    record->slot = slot;
    BIO* bio = BIO_new(bio_method());
    BIO_set_fd(bio, slot, BIO_NOCLOSE);
    // The connection takes over the BIO. Passing it for both directions uses up a single
    // reference.
    SSL_set_bio(ssl, bio, bio);
    // The handshake needs several round trips, so it waits for the sub-port even when the port
    // itself is in no-wait mode.
    int r = with_waiting(&sub, [&] { return SSL_connect(ssl); });
    if (r == 1) {
        record->flags |= SECURE_BIT;
        return;
    }
    // The slot is copied and the verify result read before release_table_slot, which frees the
    // connection and resets the slot.
    SecureSlot failed = secure_slots[(size_t)slot];
    secure_slots[(size_t)slot].pending = nullptr;
    long verify = SSL_get_verify_result(ssl);
    record->slot = -1;
    release_table_slot(slot);
    // The causes are tried in order: a caught exception, a failed certificate check, a sub-port
    // error if the library queued none of its own, and finally the library's error.
    if (failed.pending) {
        ERR_clear_error();
        std::rethrow_exception(failed.pending);
    }
    if (verify != X509_V_OK) {
        ERR_clear_error();
        const char* reason = X509_verify_cert_error_string(verify);
        Value message;
        std::string text = std::string("certificate verify failed: ") + reason;
        set_string_value(&message, text.data(), (uint32_t)text.size());
        raise_error_1(ERR_SSL_ERROR, &message);
    }
    if (failed.sub_port_failed && !ERR_peek_error()) throw_error_value(&failed.failure);
    raise_ssl_error();
}

// Drops the TLS layer and leaves the sub-port as it is. With closing_exchange the closing alerts
// are exchanged first; without it the connection is simply freed.
void end_secure(const Value* port, bool closing_exchange) {
    SslRecord* record = record_of(port);
    int slot = record->slot;
    if (slot < 0) {
        // With no connection there can still be a request waiting for the port to open, and this
        // withdraws it.
        record->flags &= ~SECURE_BIT;
        return;
    }
    SSL* ssl = secure_slots[(size_t)slot].ssl;
    if (closing_exchange && ssl) {
        Value sub = *sub_port_of(port);
        with_waiting(&sub, [&] {
            // A result of 0 means our alert is sent but the peer's has not arrived, so the call is
            // repeated, at most four times in all. Both 1 and a negative result end the loop.
            for (int i = 0; i < 4 && SSL_shutdown(ssl) == 0; ++i) {}
            return 0;
        });
        // A failed closing exchange is not reported, because the connection is being given up
        // anyway.
        ERR_clear_error();
        // The exception is taken out before the slot is reset and rethrown last, so that record
        // and table are in order when it leaves.
        std::exception_ptr pending = secure_slots[(size_t)slot].pending;
        secure_slots[(size_t)slot].pending = nullptr;
        record->slot = -1;
        record->flags &= ~SECURE_BIT;
        release_table_slot(slot);
        if (pending) std::rethrow_exception(pending);
        return;
    }
    record->slot = -1;
    record->flags &= ~SECURE_BIT;
    release_table_slot(slot);
}

// ---- the actions ------------------------------------------------------------------------------------

Value* answer_integer(int n) {
    set_integer(INT_RESULT, n);
    return INT_RESULT;
}

// A tcp URL for the sub-port from the port's host and port-id.
Value* make_sub_port(const Value* port) {
    bool address = false;
    std::string url("tcp://");
    url.append(host_of(port, &address));
    const Value* id = port_field(port, PF_PORT_ID);
    if (is_type(id, T_INTEGER)) {
        url.push_back(':');
        url.append(std::to_string(val_int(id)));
    }
    GcProtectScope protect;
    Value spec;
    set_string_value(&spec, url.data(), (uint32_t)url.size());
    set_val_type(&spec, T_URL);
    push_gc_protect(&spec);
    Value* sub = make_port(&spec, 0);
    if (is_type(sub, T_ERROR)) throw_error_value(sub);
    return sub;
}

[[noreturn]] void raise_no_host() {
    Value word;
    init_word_cell(&word, intern_word("host"));
    raise_error_1(ERR_FEATURE_NA, &word);
}

// A tuple host counts as given, since only none and an empty string are empty.
bool empty_host(const Value* host) {
    return is_none(host) || (is_string_type(val_type(host)) && val_length(host) == 0);
}

// Finds the connection to run over: a port passed as the spec, a sub-port already in the port's
// fields, or a new tcp port made from a URL or from the host field. It does not open anything.
void init_ssl_port(Value* frame) {
    GcProtectScope protect;
    const Value* spec = frame + 1;
    bool tls_only = val_word_canon(port_field(frame, PF_SCHEME)) == symbol_canon(intern_word("tls"));
    make_record(frame, tls_only);
    // A port passed in is used as it stands, with its own flags and without a host check.
    if (is_type(spec, T_PORT)) {
        *sub_port_of(frame) = *spec;
        return;
    }
    // A block spec may give the connection to run over (one through a proxy).
    if (is_type(sub_port_of(frame), T_PORT)) {
        if (empty_host(port_field(frame, PF_HOST))) raise_no_host();
        return;
    }
    Value sub;
    if (is_type(spec, T_URL)) {
        // The tcp scheme reads host and port-id from the URL.
        sub = *make_port(spec, intern_word("tcp"));
        if (is_type(&sub, T_ERROR)) throw_error_value(&sub);
        push_gc_protect(&sub);
        *port_field(frame, PF_HOST) = *port_field(&sub, PF_HOST);
        // The handshake and later lookups read this port's own fields, so the URL's parts are
        // copied back. A port-id already present stays when the URL's is not an integer.
        if (is_type(port_field(&sub, PF_PORT_ID), T_INTEGER))
            *port_field(frame, PF_PORT_ID) = *port_field(&sub, PF_PORT_ID);
        if (empty_host(port_field(frame, PF_HOST))) raise_no_host();
    } else {
        if (empty_host(port_field(frame, PF_HOST))) raise_no_host();
        sub = *make_sub_port(frame);
        push_gc_protect(&sub);
    }
    // TLS records are raw bytes, so the sub-port must neither translate nor buffer them.
    set_port_flags(&sub, PORT_READ | PORT_WRITE | PORT_BINARY | PORT_DIRECT);
    *sub_port_of(frame) = sub;
}

void open_ssl_port(Value* frame) {
    Value sub = *sub_port_of(frame);
    if (!is_type(&sub, T_PORT)) raise_error_1(ERR_INVALID_SPEC, frame);
    GcProtectScope protect;
    push_gc_protect(&sub);
    uint32_t no_wait = port_flags(frame) & PORT_NO_WAIT;
    // The sub-port takes over this port's no-wait setting, whether set or clear, so that plain
    // relayed transfers behave as asked.
    set_port_flags(&sub, (port_flags(&sub) & ~PORT_NO_WAIT) | no_wait);
    if (!is_string_type(val_type(port_state_field(frame, PS_WITH))))
        set_string_value(port_state_field(frame, PS_WITH), "\r\n", 2);
    if (!is_none(port_field(frame, PF_TIMEOUT))) *port_field(&sub, PF_TIMEOUT) = *port_field(frame, PF_TIMEOUT);
    // The sub-port may have been handed over already open, in which case it is used without a
    // second open.
    if (!(port_flags(&sub) & PORT_OPEN)) {
        do_port_action(&sub, A_OPEN);
        set_port_flags(&sub, port_flags(&sub) | PORT_BINARY | PORT_DIRECT);
    }
    SslRecord* record = record_of(frame);
    if ((record->flags & SECURE_BIT) && record->slot < 0) {
        // The request is cleared before the attempt; handshake sets the bit again on success, so a
        // failure does not leave the port marked secure.
        record->flags &= ~SECURE_BIT;
        handshake(frame);
    }
    set_port_flags(frame, port_flags(frame) | PORT_DIRECT);
}

Value* read_ssl_port(Value* frame) {
    SSL* ssl = connection_of(frame);
    // Until a connection exists the transfer goes to the sub-port unchanged.
    if (!ssl) {
        Value sub = *sub_port_of(frame);
        GcProtectScope protect;
        push_gc_protect(&sub);
        return answer_integer(device_read(&sub, frame + 1, port_state_int(frame, PS_NUM)));
    }
    Value* destination = frame + 1;
    if (!is_string_type(val_type(destination)) || ser_width(val_series(destination)) != 1)
        raise_error_1(ERR_INVALID_ARG, destination);
    int num = std::max(port_state_int(frame, PS_NUM), 0);
    Series* s = val_series(destination);
    // Room has to be made before SSL_read, which writes straight behind the series' tail; the tail
    // moves once the count is known.
    ensure_series_room(s, (uint64_t)num);
    int slot = record_of(frame)->slot;
    int n = SSL_read(ssl, ser_bytes(s) + s->tail, num);
    // This comes before the result is examined, because a caught halt reaches the library as an
    // ordinary failure.
    rethrow_bio_failure(slot);
    if (n > 0) {
        s->tail += (uint32_t)n;
        terminate_series(s);
        return answer_integer(n);
    }
    // SSL_get_error looks at the error queue, so the queue may be cleared only afterwards.
    int why = SSL_get_error(ssl, n);
    ERR_clear_error();
    // The peer's orderly end gives 0, the end of the data; -4 means try again later and -1 is a
    // failure.
    if (why == SSL_ERROR_ZERO_RETURN) return answer_integer(0);
    if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) return answer_integer(-4);
    return answer_integer(-1);
}

Value* write_ssl_port(Value* frame) {
    SSL* ssl = connection_of(frame);
    if (!ssl) {
        Value sub = *sub_port_of(frame);
        GcProtectScope protect;
        push_gc_protect(&sub);
        return answer_integer(device_write(&sub, frame + 1, port_state_int(frame, PS_NUM)));
    }
    const Value* data = frame + 1;
    if (!is_string_type(val_type(data)) || ser_width(val_series(data)) != 1) raise_error_1(ERR_INVALID_ARG, data);
    // The request is limited to the data present: asking for 500 of 120 bytes writes 120, and a
    // negative request writes none.
    int num = (int)std::min<int64_t>(std::max(port_state_int(frame, PS_NUM), 0), val_length(data));
    // SSL_write reports failure with 0 as well, so an empty write is answered before the call.
    if (num == 0) return answer_integer(0);
    // A copy: the BIO's wait may run code that changes the series.
    std::string bytes(reinterpret_cast<const char*>(val_bytes_at(data)), (size_t)num);
    int slot = record_of(frame)->slot;
    int n = SSL_write(ssl, bytes.data(), num);
    rethrow_bio_failure(slot);
    if (n > 0) return answer_integer(n);
    int why = SSL_get_error(ssl, n);
    ERR_clear_error();
    if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) return answer_integer(-4);
    return answer_integer(-1);
}

void close_ssl_port(Value* frame) {
    // The TLS state goes first, without a closing exchange, while its sub-port is still in the
    // table; then the sub-port is closed if it is open.
    end_secure(frame, false);
    Value sub = *sub_port_of(frame);
    if (is_type(&sub, T_PORT) && (port_flags(&sub) & PORT_OPEN)) {
        GcProtectScope protect;
        push_gc_protect(&sub);
        do_port_action(&sub, A_CLOSE);
    }
}

bool word_named(const Value* v, const char* text) {
    return is_any_word_type(val_type(v)) && val_word_canon(v) == symbol_canon(intern_word(text));
}

Value* pairs_argument(Value* frame) {
    if (!is_block_type(val_type(frame + 1))) raise_error_1(ERR_INVALID_ARG, frame + 1);
    return frame + 1;
}

// The remaining pairs go to the sub-port (the tcp scheme's socket modes).
void pass_modes_on(Value* frame, int action) {
    Value sub = *sub_port_of(frame);
    if (!is_type(&sub, T_PORT)) return;
    GcProtectScope protect;
    push_gc_protect(&sub);
    // The whole block is handed on, including pairs already dealt with here; set_ssl_modes marks
    // its own pairs by unsetting their values.
    run_device_action(&sub, action, pairs_argument(frame));
}

void get_ssl_modes(Value* frame) {
    Value* pairs = pairs_argument(frame);
    // Pairs are taken two cells at a time and a key without a value is ignored: of five cells, the
    // pairs at 0 and 2 are looked at.
    for (uint32_t i = 0; i + 1 < val_length(pairs); i += 2) {
        Value* key = val_block_at(pairs) + i;
        Value* value = key + 1;
        // An unset value marks a question; pairs that already hold a value are left as they are.
        if (!is_unset(value)) continue;
        SslRecord* record = record_of(frame);
        if (word_named(key, "secure")) {
            set_logic(value, record->flags & SECURE_BIT);
        } else if (word_named(key, "anon-dh")) {
            set_logic(value, record->flags & ANON_DH_BIT);
        } else if (word_named(key, "ciphers")) {
            SSL* ssl = connection_of(frame);
            if (!ssl) {
                *value = *ciphers_cell(frame);
                continue;
            }
            std::string list;
            // With a connection the answer is the list the library really offers, joined with
            // colons in its order of preference, rather than the stored text.
            for (int k = 0; const char* name = SSL_get_cipher_list(ssl, k); ++k) {
                if (k) list += ':';
                list += name;
            }
            set_string_value(value, list.data(), (uint32_t)list.size());
        }
    }
    pass_modes_on(frame, A_GET_MODES);
}

void set_ssl_modes(Value* frame) {
    Value* pairs = pairs_argument(frame);
    for (uint32_t i = 0; i + 1 < val_length(pairs); i += 2) {
        Value* key = val_block_at(pairs) + i;
        Value* value = key + 1;
        if (is_unset(value)) continue;
        if (word_named(key, "secure")) {
            if (!is_type(value, T_LOGIC)) raise_error_1(ERR_INVALID_ARG, value);
            bool open = port_flags(frame) & PORT_OPEN;
            SslRecord* record = record_of(frame);
            if (val_logic(value)) {
                // On an open port the handshake runs at once. On a closed one the bit records the
                // request until opening, and on a port that is already secure it changes nothing.
                if (open && record->slot < 0) handshake(frame);
                else record->flags |= SECURE_BIT;
            } else {
                // Closing alerts are exchanged only if the port is open.
                end_secure(frame, open);
            }
        } else if (word_named(key, "ciphers")) {
            if (!is_string_type(val_type(value))) raise_error_1(ERR_INVALID_ARG, value);
            Value copy;
            std::string list(reinterpret_cast<const char*>(val_bytes_at(value)), val_length(value));
            set_string_value(&copy, list.data(), (uint32_t)list.size());
            *ciphers_cell(frame) = copy;
            // From now on the handshake passes the stored list to OpenSSL; a connection that
            // already exists gets it directly below.
            record_of(frame)->ciphers_set = 1;
            if (SSL* ssl = connection_of(frame); ssl && SSL_set_cipher_list(ssl, list.c_str()) != 1)
                raise_ssl_error();
        } else if (word_named(key, "anon-dh")) {
            // Temporary DH parameters only serve a server; a client records the choice.
            if (!is_type(value, T_LOGIC)) raise_error_1(ERR_INVALID_ARG, value);
            SslRecord* record = record_of(frame);
            record->flags = val_logic(value) ? record->flags | ANON_DH_BIT : record->flags & ~ANON_DH_BIT;
        } else {
            // An unknown key keeps its value, so the sub-port still sees it as a mode to set.
            continue;
        }
        set_unset(value);
    }
    pass_modes_on(frame, A_SET_MODES);
}

Value* ssl_device(Value* frame, int action) {
    switch (action) {
    case A_INIT:
        init_ssl_port(frame);
        return UNSET_VALUE;
    case A_OPEN:
        open_ssl_port(frame);
        return UNSET_VALUE;
    case A_READ: return read_ssl_port(frame);
    case A_WRITE: return write_ssl_port(frame);
    case A_CLOSE:
        close_ssl_port(frame);
        return UNSET_VALUE;
    case A_QUERY: {
        // A secure port answers true without asking the sub-port.
        if (connection_of(frame)) return TRUE_VALUE;
        Value sub = *sub_port_of(frame);
        GcProtectScope protect;
        push_gc_protect(&sub);
        return run_device_action(&sub, A_QUERY);
    }
    case A_AWAKE: return NONE_VALUE;
    case A_GET_MODES: get_ssl_modes(frame); return UNSET_VALUE;
    case A_SET_MODES: set_ssl_modes(frame); return UNSET_VALUE;
    default: raise_bad_port_action(action);
    }
}

// Input already in the port's buffer: for a lines port a whole line.
bool buffered_input_ready(const Value* port) {
    const Value* buffer = port_state_field(port, PS_IN_BUFFER);
    if (!is_string_type(val_type(buffer)) || val_index(buffer) >= val_tail(buffer)) return false;
    // Without line mode any unread byte is enough; with it, a partial line does not count as
    // ready.
    if (!(port_flags(port) & PORT_LINES)) return true;
    const uint8_t* b = val_bytes_at(buffer);
    for (uint32_t i = 0; i < val_length(buffer); ++i)
        if (b[i] == '\r' || b[i] == '\n') return true;
    return false;
}

// Ready now when decrypted bytes wait in the library or in the port's own
// buffer; otherwise the sub-port's socket is watched.
int ssl_wait_hook(WaitNode* node, Value* port) {
    Value* sub = sub_port_of(port);
    // A sub-port that is neither open nor connecting has nothing to watch, so the node is filled
    // in as empty.
    if (!is_type(sub, T_PORT) || !(port_flags(sub) & (PORT_OPEN | PORT_CONNECTING))) {
        node->kind = WAIT_NONE;
        return WAIT_NODE_FILLED;
    }
    // Such bytes have already left the socket, so watching it could wait for data that has
    // arrived. This happens when a record of 1000 bytes was read with a request for 100.
    if (SSL* ssl = connection_of(port); ssl && SSL_pending(ssl) > 0) return WAIT_READY_NOW;
    if (buffered_input_ready(port)) return WAIT_READY_NOW;
    // The sub-port is what gets watched, so it takes over the events this port asked to wait for.
    if (!is_none(port_field(port, PF_ASYNC_MODES))) *port_field(sub, PF_ASYNC_MODES) = *port_field(port, PF_ASYNC_MODES);
    return port_wait_hook(node, sub);
}

}  // namespace

bool init_ssl_component() {
    // Must run before any ssl or tls port is used, since the table functions read this cell
    // unchecked. As a root it keeps the block and the sub-ports in it from being collected.
    sub_port_table = alloc_root_cell();
    set_series_value(sub_port_table, T_BLOCK, make_block(nullptr, 8), 0);
    register_device(intern_word("ssl"), ssl_device, ssl_wait_hook);
    // Both schemes share one device; init_ssl_port tells them apart by the scheme name and notes
    // it in the record.
    register_device(intern_word("tls"), ssl_device, ssl_wait_hook);
    return true;
}
