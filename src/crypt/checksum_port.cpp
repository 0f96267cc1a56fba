// The checksum scheme: a direct binary port that digests what is written to
// it; update finishes the digest into inbuf, from where read takes it. The
// digest context lives in a session table (sessions.h); locals/state holds
// its ticket.
#include "crypt/digests.h"
#include "crypt/sessions.h"
#include "ports/port.h"
#include "core/boot.h"
#include "core/diag.h"
#include "core/error.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Fields of the locals object (system/standard/checksum).
enum ChecksumLocal { KL_STATE = 1, KL_INBUF, KL_ALGORITHM, KL_COUNT };

// The locals object that init copies for each port. It is filled in by register_checksum_scheme,
// which must run before a port is made.
Value* checksum_prototype = nullptr;
// Owns the running digests. Ports refer to them only by ticket, so a context lasts until release
// is called for its ticket.
SessionTable<DigestContext> contexts;

[[noreturn]] void raise_spec(const Value* port) { raise_error_1(ERR_INVALID_SPEC, port_field(port, PF_HOST)); }

Frame* locals_frame(const Value* port) {
    Frame* f = port_locals_frame(port, checksum_prototype);
    if (!f) raise_spec(port);
    return f;
}
Value* local(const Value* port, int field) { return frame_value(locals_frame(port), (uint32_t)field); }

// The algorithm field is an index into digest_methods. A value that is not an integer or is out of
// range falls back to method 0, so the table is never read outside its bounds.
const DigestMethod& method_of(const Value* port) {
    const Value* n = local(port, KL_ALGORITHM);
    int32_t i = is_type(n, T_INTEGER) ? val_int(n) : 0;
    return digest_methods[i >= 0 && i < DIGEST_METHOD_COUNT ? i : 0];
}

// A port without a live context is reported as not open; unlike open, this makes no new one.
DigestContext* context_of(const Value* port) {
    DigestContext* c = contexts.find(local(port, KL_STATE));
    if (!c) {
        Value port_value = *port;
        raise_error_1(ERR_NOT_OPEN, &port_value);
    }
    return c;
}

Value* init_port(Value* frame) {
    Value port = frame[0];
    // raise_spec reports the host field, so it is cleared before the first check can fail.
    set_none(port_field(&port, PF_HOST));
    if (is_type(frame + 1, T_URL)) raise_spec(&port);
    GcProtectScope protect;
    Frame* locals = copy_frame(frm(val_object_frame(checksum_prototype)), false);
    set_object_value(port_field(&port, PF_LOCALS), locals);
    // Slot 0 of the copied frame still refers to the object it was copied from, so it is pointed
    // at the copy.
    if (is_type(frame_value(locals, 0), T_OBJECT)) set_object_value(frame_value(locals, 0), locals);
    int32_t index = 0;
    const Value* word = port_field(&port, PF_ALGORITHM);
    if (is_any_word_type(val_type(word))) {
        const DigestMethod* m = find_digest_method(val_word_canon(word));
        if (!m) raise_spec(&port);
        // Only the position in the table is stored, which method_of later turns back into the
        // method. A port that names no algorithm keeps index 0.
        index = (int32_t)(m - digest_methods);
    }
    set_none(local(&port, KL_STATE));
    Value inbuf;
    // One unit more than the digest is asked for, leaving room for the terminator.
    set_series_value(&inbuf, T_BINARY, make_series(digest_methods[index].digest_length + 1, 1, false), 0);
    val_series(&inbuf)->tail = 0;
    *local(&port, KL_INBUF) = inbuf;
    set_integer(local(&port, KL_ALGORITHM), index);
    *RESULT_VALUE = port;
    return RESULT_VALUE;
}

Value* open_port(Value* frame) {
    Value port = frame[0];
    // Opening again drops any earlier context first, so the digest starts from nothing and the old
    // context does not stay in the table.
    contexts.release(local(&port, KL_STATE));
    Value ticket;
    contexts.add(method_of(&port).make(), &ticket);
    *local(&port, KL_STATE) = ticket;
    set_port_flags(&port, port_flags(&port) | PORT_DIRECT | PORT_BINARY);
    set_port_state_int(&port, PS_TAIL, 0);
    return UNSET_VALUE;
}

Value* write_port(Value* frame) {
    Value port = frame[0];
    const Value* data = frame + 1;
    if (!is_string_type(val_type(data))) raise_error_1(ERR_INVALID_ARG, data);
    int64_t num = port_state_int(&port, PS_NUM);
    // The count asked for is limited to what the data holds from its index on, and a negative
    // count digests nothing: asking for 10 of 4 bytes digests 4.
    uint32_t n = num < 0 ? 0 : (uint32_t)std::min<int64_t>(num, val_length(data));
    context_of(&port)->update(val_bytes_at(data), n);
    return UNSET_VALUE;
}

Value* update_port(Value* frame) {
    Value port = frame[0];
    const DigestMethod& m = method_of(&port);
    uint8_t digest[MAX_DIGEST_LENGTH];
    context_of(&port)->final(digest);
    Value* cell = local(&port, KL_INBUF);
    // The buffer is an ordinary field and may have been given another type since init, so a new
    // binary is made when needed.
    if (!is_type(cell, T_BINARY)) {
        Value fresh;
        set_series_value(&fresh, T_BINARY, make_series(m.digest_length + 1, 1, false), 0);
        *local(&port, KL_INBUF) = fresh;
        cell = local(&port, KL_INBUF);
    }
    Series* s = val_series(cell);
    // The new digest replaces the old one, read or not, and the index returns to 0 so that read
    // starts at its first byte.
    s->tail = 0;
    append_series_units(s, digest, m.digest_length);
    set_val_index(cell, 0);
    return UNSET_VALUE;
}

Value* read_port(Value* frame) {
    Value port = frame[0];
    // The value is a local copy, but its series is the caller's own, so the bytes and the new tail
    // reach the caller.
    Value destination = frame[1];
    if (!is_string_type(val_type(&destination))) raise_error_1(ERR_INVALID_ARG, &destination);
    Value* cell = local(&port, KL_INBUF);
    if (!is_type(cell, T_BINARY)) {
        set_integer(RESULT_VALUE, 0);
        return RESULT_VALUE;
    }
    Series* in = val_series(cell);
    uint32_t from = std::min(val_index(cell), in->tail);
    uint32_t available = in->tail - from;
    Series* d = val_series(&destination);
    // One unit is kept back for the terminator: a capacity of 21 with a tail of 5 leaves room for
    // 15 bytes. A full destination would give -1, which the next line raises to 0.
    int64_t room = (int64_t)ser_capacity(d) - d->tail - 1;
    int64_t k = std::min<int64_t>(available, std::max<int64_t>(room, 0));
    int32_t num = port_state_int(&port, PS_NUM);
    if (num >= 0) k = std::min<int64_t>(k, num);
    if (k > 0) {
        std::memcpy(ser_bytes(d) + d->tail, ser_bytes(in) + from, (size_t)k);
        d->tail += (uint32_t)k;
        terminate_series(d);
        // The index marks what has been taken. A 20-byte digest read 8 bytes at a time gives 8, 8,
        // 4 and then 0.
        set_val_index(cell, from + (uint32_t)k);
    }
    set_integer(RESULT_VALUE, (int32_t)k);
    return RESULT_VALUE;
}

Value* close_port(Value* frame) {
    Value port = frame[0];
    // A port whose locals cannot be reached has nothing to release, so closing it is no error.
    Value* cell = port_locals_cell_or_null(&port, KL_STATE);
    if (!cell) return UNSET_VALUE;
    contexts.release(cell);
    set_none(cell);
    return UNSET_VALUE;
}

Value* checksum_device(Value* frame, int action) {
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

uint32_t checksum_contexts_in_use() { return contexts.in_use(); }

void register_checksum_scheme() {
    // A root cell keeps the prototype reachable for the collector while the scheme is registered.
    checksum_prototype = alloc_root_cell();
    *checksum_prototype = *standard_object_cell(STD_CHECKSUM);
    // Fields are reached by fixed slot numbers, so the standard object must have at least slots 0
    // to 3 for them to be valid.
    if (!is_type(checksum_prototype, T_OBJECT) ||
        frame_length(frm(val_object_frame(checksum_prototype))) < KL_COUNT)
        fatal_error(405);
    register_device(intern_word("checksum"), checksum_device, nullptr);
}
