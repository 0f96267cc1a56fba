// The network devices: tcp (also serving udp and icmp), listen and dns, with
// their wait hooks. A network port's state/misc is [socket handle, joined
// multicast pairs, 0], the handle being the socket's slot plus one (0 before
// open); a dns port keeps its lookup id there instead. The security policy is
// asked before every connect, listen and lookup.
#include "ports/net_socket.h"
#include "ports/port_io.h"
#include "ports/security.h"
#include "ports/wait.h"
#include "core/boot.h"
#include "core/error.h"
#include "core/mold.h"
#include "core/scan.h"
#include "host/event_loop.h"
#include "host/os_network.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// ---- port state -----------------------------------------------------------------------------

bool word_is(const Value* v, const char* text) {
    // Both sides are reduced to their canonical symbols, so two words that share one match however
    // each was written.
    return is_any_word_type(val_type(v)) && val_word_canon(v) == symbol_canon(intern_word(text));
}

// Any scheme other than the word tcp, udp and icmp among them, takes the datagram branches below.
bool is_stream_port(const Value* port) { return word_is(port_field(port, PF_SCHEME), "tcp"); }

void add_flags(const Value* port, uint32_t bits) { set_port_flags(port, port_flags(port) | bits); }

void set_misc(const Value* port, int32_t handle) {
    GcDisableScope no_collection;
    // The new block goes into the port before it is filled, and collection stays off because the
    // inner block is created while the outer one is still incomplete. A misc block already in the
    // field is replaced.
    Series* misc = make_block(nullptr, 3);
    Value v;
    set_series_value(port_state_field(port, PS_MISC), T_BLOCK, misc, 0);
    set_integer(&v, handle);
    append_value(misc, &v);
    set_series_value(&v, T_BLOCK, make_block(nullptr, 2), 0);
    append_value(misc, &v);
    set_integer(&v, 0);
    append_value(misc, &v);
}

// The socket's slot, or -1.
int socket_slot(const Value* port) {
    const Value* misc = port_state_field(port, PS_MISC);
    // A handle of 0 also comes out as -1 through the subtraction, so callers need one test, slot
    // >= 0. Handle 4 gives slot 3.
    if (!is_type(misc, T_BLOCK) || val_length(misc) < 1 || !is_type(val_block_at(misc), T_INTEGER)) return -1;
    return val_int(val_block_at(misc)) - 1;
}

// Passing -1 stores handle 0, which is how the close paths mark the port as having no socket.
void set_socket_slot(const Value* port, int slot) {
    Value* misc = port_state_field(port, PS_MISC);
    if (!is_type(misc, T_BLOCK) || val_length(misc) < 1) set_misc(port, 0);
    // The field is read again because set_misc may just have put a new block there; a pointer
    // taken from the old value would not refer to it.
    set_integer(val_block_at(port_state_field(port, PS_MISC)), slot + 1);
}

// The port's time-out in milliseconds: port/timeout seconds, else the
// default scheme's, else 30.
int port_timeout_ms(const Value* port) {
    const Value* t = port_field(port, PF_TIMEOUT);
    // -1 marks that no value was found yet. It matters in the default scheme branch, where a
    // missing or negative default ends as 30.
    int64_t seconds = -1;
    if (is_type(t, T_INTEGER)) {
        seconds = val_int(t);
    } else {
        Value* schemes = system_field(SYS_SCHEMES);
        if (is_type(schemes, T_OBJECT)) {
            Frame* f = frm(val_object_frame(schemes));
            int i = context_index_of_symbol(f, symbol_canon(intern_word("default")));
            if (i > 0 && is_type(frame_value(f, (uint32_t)i), T_OBJECT)) {
                Frame* d = frm(val_object_frame(frame_value(f, (uint32_t)i)));
                // The default scheme's frame is indexed with the same PF_TIMEOUT position as a
                // port, so its length is checked before the slot is read.
                if (frame_length(d) > PF_TIMEOUT && is_type(frame_value(d, PF_TIMEOUT), T_INTEGER))
                    seconds = val_int(frame_value(d, PF_TIMEOUT));
            }
        }
        if (seconds < 0) seconds = 30;
    }
    // Reached with a negative value when the port's own integer is negative: that means no
    // waiting, unlike a negative default, which has already become 30.
    if (seconds < 0) seconds = 0;
    // The product is formed in 64 bits and then capped: 3000000 seconds would be 3000000000 ms and
    // becomes 2147483647 instead of wrapping to a negative int.
    return (int)std::min<int64_t>(seconds * 1000, 0x7FFFFFFF);
}

// Async modes: a word or a block of words; none and other datatypes mean none.
const struct { const char* word; uint32_t bit; } async_words[] = {
    {"read", ASYNC_READ}, {"write", ASYNC_WRITE}, {"accept", ASYNC_ACCEPT},
    {"connect", ASYNC_CONNECT}, {"ignore", ASYNC_IGNORE}};

uint32_t async_bit_of(const Value* word) {
    for (const auto& w : async_words)
        if (word_is(word, w.word)) return w.bit;
    // An unknown word is an error rather than an ignored mode, so everything that parses the modes
    // can raise.
    raise_error_1(ERR_INVALID_ARG, word);
}

// Returns the OR of the mode bits; an empty block gives 0 just as none does. Because it can raise,
// callers that open sockets run it first.
uint32_t parse_async_modes(const Value* port) {
    const Value* modes = port_field(port, PF_ASYNC_MODES);
    if (is_any_word_type(val_type(modes))) return async_bit_of(modes);
    if (!is_block_type(val_type(modes))) return 0;
    uint32_t bits = 0;
    for (const Value* v = val_block_at(modes); !is_end(v); ++v) {
        if (!is_any_word_type(val_type(v))) raise_error_1(ERR_INVALID_ARG, v);
        bits |= async_bit_of(v);
    }
    return bits;
}

void set_async_modes(const Value* port, uint32_t bits) {
    Value* field = port_field(port, PF_ASYNC_MODES);
    // No bits are written as none, not as an empty block.
    if (!bits) {
        set_none(field);
        return;
    }
    // A fresh block replaces the old one instead of being edited in place, so a block the program
    // still holds is not changed. The words follow the order of async_words, whatever order they
    // were given in.
    Series* words = make_block(nullptr, 5);
    set_series_value(field, T_BLOCK, words, 0);
    for (const auto& w : async_words)
        if (bits & w.bit) append_word_to_block(words, intern_word(w.word));
}

bool async_modes_exactly(const Value* port, uint32_t bits) {
    const Value* modes = port_field(port, PF_ASYNC_MODES);
    // A lone word does not match even if its bit is right; set_async_modes writes blocks, and
    // those are what this test is meant to recognise.
    if (!is_block_type(val_type(modes))) return false;
    uint32_t found = 0;
    for (const Value* v = val_block_at(modes); !is_end(v); ++v) {
        if (!is_any_word_type(val_type(v))) return false;
        found |= async_bit_of(v);
    }
    // Order and repeats make no difference: [write read] and [read write read] both equal
    // ASYNC_READ | ASYNC_WRITE, while [write] does not.
    return found == bits;
}

// A host as text (for the security check and the errors).
Value host_text(const Value* host) {
    Value text;
    if (is_string_type(val_type(host))) {
        text = *host;
    } else {
        // A host that is not a string, such as a tuple, is formed into a new series that nothing
        // but the returned cell refers to. The caller has to protect that cell before anything can
        // trigger a collection.
        set_series_value(&text, T_STRING, form_value(host, nullptr), 0);
    }
    return text;
}

[[noreturn]] void raise_with_host(int code, const Value* port) {
    GcProtectScope protect;
    Value text = host_text(port_field(port, PF_HOST));
    push_gc_protect(&text);
    raise_error_1(code, &text);
}

[[noreturn]] void raise_listen_port(int code) {
    Value text;
    // A listening port has no host to name, so a fixed text stands in its place in the error.
    set_string_value(&text, "listen port", 11);
    raise_error_1(code, &text);
}

void check_net_security(int access, const Value* target) {
    GcProtectScope protect;
    Value text = host_text(target);
    // The text may be a series just made by host_text, so it is kept alive while the policy is
    // consulted.
    push_gc_protect(&text);
    check_security(access, SEC_NET, &text);
}

int port_number_of(const Value* port) {
    const Value* id = port_field(port, PF_PORT_ID);
    // 0 to 65535 are accepted, both ends included. A missing number fails here too, since the
    // field is then not an integer, and the error carries the field's value.
    if (!is_type(id, T_INTEGER) || val_int(id) < 0 || val_int(id) > 65535) raise_error_1(ERR_INVALID_ARG, id);
    return val_int(id);
}

bool only_digits_and_dots(const uint8_t* text, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        if (!((text[i] >= '0' && text[i] <= '9') || text[i] == '.')) return false;
    // Empty text is not numeric, so an empty host is not sent to the tuple scanner.
    return n > 0;
}

// ---- the port spec ----------------------------------------------------------------------------

void net_port_init_spec(const Value* port, const Value* spec) {
    if (is_type(spec, T_URL)) {
        const uint8_t* text = val_bytes_at(spec);
        uint32_t n = val_length(spec);
        if (std::memchr(text, 0, n)) raise_error_1(ERR_INVALID_SPEC, spec);
        const uint8_t* colon = static_cast<const uint8_t*>(std::memchr(text, ':', n));
        // Without a colon p starts at the end of the text, which leaves no host and no number.
        uint32_t p = colon ? (uint32_t)(colon - text) + 1 : n;
        for (int k = 0; k < 2 && p < n && text[p] == '/'; ++k) ++p;
        uint32_t host_end = p;
        while (host_end < n && text[host_end] != ':') ++host_end;
        if (host_end > p) set_string_value(port_field(port, PF_HOST), text + p, host_end - p);
        else set_none(port_field(port, PF_HOST));
        // A colon with nothing after it leaves the port number field as it was.
        if (host_end + 1 < n) {
            int64_t number = 0;
            for (uint32_t i = host_end + 1; i < n; ++i) {
                // Testing the number before each further digit stops a long run of digits from
                // overflowing it. The last digit is not covered by that, so the limit is tested
                // again after the loop: 65536 passes every step here and is refused there.
                if (text[i] < '0' || text[i] > '9' || number > 65535) raise_error_1(ERR_INVALID_SPEC, spec);
                number = number * 10 + (text[i] - '0');
            }
            if (number > 65535) raise_error_1(ERR_INVALID_SPEC, spec);
            set_integer(port_field(port, PF_PORT_ID), (int32_t)number);
        }
    }
    // From here on the host is checked the same way whether it came from the URL or was already
    // set in the port.
    Value* host = port_field(port, PF_HOST);
    if (is_string_type(val_type(host))) {
        const uint8_t* text = val_bytes_at(host);
        uint32_t n = val_length(host);
        // The host must be single-byte text without a NUL, since later code handles it as plain
        // bytes.
        if (ser_width(val_series(host)) != 1 || std::memchr(text, 0, n)) raise_error_1(ERR_INVALID_SPEC, host);
        if (only_digits_and_dots(text, n)) {
            Value tuple;
            if (scan_tuple_token(text, n, &tuple) != text + n) raise_error_1(ERR_INVALID_SPEC, host);
            *host = tuple;
        }
    } else if (!is_none(host) && !is_type(host, T_TUPLE)) {
        raise_error_1(ERR_INVALID_SPEC, host);
    }
    // Handle 0 makes socket_slot answer -1 until open stores a real slot.
    set_misc(port, 0);
}

// ---- get-modes and set-modes of every network port --------------------------------------------

Value* pairs_of(Value* frame) {
    if (!is_block_type(val_type(frame + 1))) raise_error_1(ERR_INVALID_ARG, frame + 1);
    return frame + 1;
}

void net_port_get_modes(Value* frame) {
    Value* pairs = pairs_of(frame);
    // The pairs are name and value cells side by side; a last name without a value is skipped by
    // the i + 1 test.
    for (uint32_t i = 0; i + 1 < val_length(pairs); i += 2) {
        Value* key = val_block_at(pairs) + i;
        // An unset value is the request for an answer. Pairs that already hold something are left
        // alone.
        if (!word_is(key, "async-modes") || !is_unset(key + 1)) continue;
        const Value* modes = port_field(frame, PF_ASYNC_MODES);
        // A single mode is answered as a lit-word. A block is copied instead, so that changing the
        // answer does not change the port's own modes.
        if (is_any_word_type(val_type(modes))) init_word_cell(key + 1, val_word_sym(modes), T_LIT_WORD);
        else if (is_block_type(val_type(modes)))
            set_series_value(key + 1, T_BLOCK, copy_block_part(val_series(modes), val_index(modes), val_length(modes), false), 0);
        else set_none(key + 1);
    }
    // async-modes lives in the port and is answered above; the remaining pairs concern the socket
    // and go there with the slot, which is -1 on an unopened port.
    net_get_modes(frame, pairs, socket_slot(frame), is_stream_port(frame));
}

void net_port_set_modes(Value* frame) {
    Value* pairs = pairs_of(frame);
    for (uint32_t i = 0; i + 1 < val_length(pairs); i += 2) {
        Value* key = val_block_at(pairs) + i;
        Value* value = key + 1;
        if (!word_is(key, "async-modes") || is_unset(value)) continue;
        Value* field = port_field(frame, PF_ASYNC_MODES);
        // Only the datatype is checked here. A word that names no mode is stored and raises later,
        // when parse_async_modes reads the field.
        if (is_any_word_type(val_type(value)) || is_none(value)) *field = *value;
        else if (is_block_type(val_type(value)))
            set_series_value(field, T_BLOCK, copy_block_part(val_series(value), val_index(value), val_length(value), false), 0);
        else raise_error_1(ERR_INVALID_ARG, value);
        // Marks the pair as dealt with before the same block goes on to net_set_modes. This writes
        // into the block that was passed in.
        set_unset(value);
    }
    net_set_modes(frame, pairs, socket_slot(frame), is_stream_port(frame));
}

// ---- tcp, udp and icmp ------------------------------------------------------------------------

void open_net_port(Value* frame) {
    uint32_t flags = port_flags(frame);
    // Parsed before any socket exists, so a bad mode word raises without leaving a socket to clean
    // up.
    uint32_t async = parse_async_modes(frame);
    bool stream = is_stream_port(frame);
    int slot;
    // An earlier open of this port ended in would-block. Its socket is taken up again, without a
    // second security check or a new socket, and net_connect is called once more on it.
    if ((flags & PORT_CONNECTING) && socket_slot(frame) >= 0) {
        slot = socket_slot(frame);
    } else {
        set_port_state_int(frame, PS_TAIL, 0);
        if (!is_string_type(val_type(port_state_field(frame, PS_WITH))))
            set_string_value(port_state_field(frame, PS_WITH), "\r\n", 2);
        // The policy is asked before the socket is created, so a refusal leaves nothing to close.
        check_net_security(1, port_field(frame, PF_HOST));
        slot = net_open_socket(port_field(frame, PF_SCHEME));
        if (slot < 0) raise_with_host(ERR_SOCKET_OPEN, frame);
        // Stored at once, because an open interrupted by would-block finds the socket again
        // through the port.
        set_socket_slot(frame, slot);
    }
    int number;
    try {
        number = port_number_of(frame);
    } catch (...) {
        // The port number is validated after the socket exists, so an invalid one has to close it
        // and clear the handle before the error goes on.
        net_close_socket(slot);
        set_socket_slot(frame, -1);
        throw;
    }
    GcProtectScope protect;
    Value host = *port_field(frame, PF_HOST);
    push_gc_protect(&host);
    int r = net_connect(slot, &host, number, frame, port_timeout_ms(frame), stream, async);
    if (r == NET_WOULD_BLOCK) {
        // Would-block is not a failure: the socket stays open and the flag makes the next open
        // resume it. Closing it here would lose the connection attempt.
        add_flags(frame, PORT_CONNECTING);
        raise_error_1(ERR_WOULD_BLOCK, frame);
    }
    if (r != 0) {
        // After a real failure the handle and the connecting flag are both cleared, so that a
        // later open starts from the beginning.
        net_close_socket(slot);
        set_socket_slot(frame, -1);
        set_port_flags(frame, port_flags(frame) & ~PORT_CONNECTING);
        raise_with_host(ERR_NO_CONNECT, frame);
    }
    // The connect mode has served its purpose once the connection stands. All modes are replaced
    // by read, so the next wait is for incoming data.
    if (async & ASYNC_CONNECT) set_async_modes(frame, ASYNC_READ);
    // The non-stream schemes also become pass-thru, which is what copy, insert and change in
    // net_device require.
    uint32_t set = PORT_DIRECT | (stream ? 0u : (uint32_t)PORT_PASS_THRU);
    set_port_flags(frame, (port_flags(frame) & ~PORT_CONNECTING) | set);
}

// A time-out of 0 makes a no-wait port's read return at once instead of waiting for data.
int read_timeout_ms(const Value* port) { return (port_flags(port) & PORT_NO_WAIT) ? 0 : port_timeout_ms(port); }

Value* answer_integer(int n) {
    set_integer(INT_RESULT, n);
    return INT_RESULT;
}

Value* read_net_port(Value* frame) {
    Value* destination = frame + 1;
    if (!is_string_type(val_type(destination)) || ser_width(val_series(destination)) != 1)
        raise_error_1(ERR_INVALID_ARG, destination);
    int slot = socket_slot(frame);
    // The requested count is held between 0 and 32000: 100000 becomes 32000 and -5 becomes 0.
    int num = std::min(std::max(port_state_int(frame, PS_NUM), 0), 32000);
    Series* s = val_series(destination);
    // Room for what is asked, whatever capacity the buffer came with.
    ensure_series_room(s, (uint64_t)num);
    // Received bytes go after the buffer's current tail, so data already there is kept. The tail
    // moves only once the count is known.
    int n = net_recv(slot, ser_bytes(s) + s->tail, num, read_timeout_ms(frame), parse_async_modes(frame));
    if (n == NET_WOULD_BLOCK) raise_error_1(ERR_WOULD_BLOCK, frame);
    s = val_series(destination);
    // Zero and negative results leave the buffer untouched and are handed to the caller as the
    // answer.
    if (n > 0) {
        s->tail += (uint32_t)n;
        terminate_series(s);
    }
    return answer_integer(n);
}

Value* write_net_port(Value* frame) {
    const Value* data = frame + 1;
    if (!is_string_type(val_type(data)) || ser_width(val_series(data)) != 1) raise_error_1(ERR_INVALID_ARG, data);
    // No more is sent than the data holds: asking for 50 with 20 bytes left sends 20.
    int num = std::min<int64_t>(std::max(port_state_int(frame, PS_NUM), 0), val_length(data));
    int slot = socket_slot(frame);
    // The bytes are copied out: a wait inside the send may run code that
    // changes the series.
    std::string bytes(reinterpret_cast<const char*>(val_bytes_at(data)), (size_t)num);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(bytes.data());
    // The answer is the count the send returns, and for a stream that may stand for part of the
    // data. A datagram send gets the port itself in place of a time-out and modes.
    int n = is_stream_port(frame) ? net_send(slot, b, num, port_timeout_ms(frame), parse_async_modes(frame))
                                  : net_sendto(slot, b, num, frame);
    if (n == NET_WOULD_BLOCK) raise_error_1(ERR_WOULD_BLOCK, frame);
    return answer_integer(n);
}

// One datagram into a new string.
Value* copy_datagram(Value* frame) {
    int slot = socket_slot(frame);
    int timeout = port_timeout_ms(frame);
    bool no_wait = port_flags(frame) & PORT_NO_WAIT;
    // A poll without waiting comes first, so a no-wait port can answer none straight away; other
    // ports wait up to the time-out and then raise.
    if (!(os_socket_poll_now(slot, HOST_READABLE) & HOST_READABLE)) {
        if (no_wait) return NONE_VALUE;
        if (!wait_for_socket(slot, timeout, ASYNC_READ)) raise_error_0(ERR_TIMEOUT);
    }
    int size = socket_bytes_readable(slot);
    if (size < 0) size = 14;
    GcProtectScope protect;
    Value out;
    // One byte more than the data is reserved for the terminator, and at least one data byte even
    // if the size is 0. A 20-byte datagram gets a 21-byte series.
    Series* s = make_series((uint64_t)std::max(size, 1) + 1, 1, false);
    s->tail = 0;
    terminate_series(s);
    set_series_value(&out, (port_flags(frame) & PORT_BINARY) ? T_BINARY : T_STRING, s, 0);
    // The new string is protected before the receive, which is given a time-out and so may wait.
    push_gc_protect(&out);
    int n = net_recvfrom(slot, ser_bytes(s), std::max(size, 1), no_wait ? 0 : timeout, frame, 0);
    if (n <= 0) {
        if (no_wait) return NONE_VALUE;
        raise_error_0(ERR_TIMEOUT);
    }
    // The tail follows the bytes really received, not the size that was expected.
    s->tail = (uint32_t)n;
    terminate_series(s);
    *RESULT_VALUE = out;
    return RESULT_VALUE;
}

// insert and change on a pass-thru port: the series action on a new empty
// string, which is then written out.
Value insert_as_text(Value* frame, int action) {
    Value cells[PORT_FRAME_CELLS + 1];
    // The action runs on a copy of the frame with the port cell replaced by an empty string. The
    // other arguments stay as they were, and the caller's frame still holds the port it has to
    // return.
    for (int i = 0; i < PORT_FRAME_CELLS; ++i) cells[i] = frame[i];
    set_end(cells + PORT_FRAME_CELLS);
    GcProtectScope protect;
    Value text;
    set_string_value(&text, "", 0);
    push_gc_protect(&text);
    // cells[0] and text refer to one series, so what the action puts in is seen through text even
    // if the action changes its own first cell.
    cells[0] = text;
    type_slots[T_STRING].actions(cells, action);
    // The protection ends with this scope, so callers push the returned cell again before doing
    // anything else with it.
    return text;
}

Value* query_net_port(Value* frame, bool none_when_unconnected) {
    int slot = socket_slot(frame);
    // The slot is tested first, so a closed or unopened port counts as unconnected without asking
    // the socket layer.
    bool peer = slot >= 0 && socket_is_connected(slot);
    Value* status = port_field(frame, PF_STATUS);
    if (peer) set_logic(status, true);
    else if (none_when_unconnected) set_none(status);
    else set_logic(status, false);
    *RESULT_VALUE = *status;
    return RESULT_VALUE;
}

void close_net_socket(Value* frame) {
    // Closing twice is harmless to the state: after the first time the handle is 0, the slot is -1
    // and no socket is closed.
    int slot = socket_slot(frame);
    if (slot >= 0) net_close_socket(slot);
    // The type test matters because set_socket_slot would otherwise build a new misc block on a
    // port that has none.
    if (is_type(port_state_field(frame, PS_MISC), T_BLOCK)) set_socket_slot(frame, -1);
    set_port_flags(frame, port_flags(frame) & ~PORT_CONNECTING);
}

// ---- the readiness of a port's buffered data ---------------------------------------------------

bool net_line_ready(const Value* port) {
    uint32_t flags = port_flags(port);
    // A port that is not direct, or whose data has ended, has nothing more to wait for and counts
    // as ready even with an empty buffer.
    if (!(flags & PORT_DIRECT) || (flags & PORT_END_OF_DATA)) return true;
    const Value* buffer = port_state_field(port, PS_IN_BUFFER);
    // Past this test the buffer holds at least one byte, which the reads of b[0] below depend on.
    if (!is_string_type(val_type(buffer)) || val_index(buffer) >= val_tail(buffer)) return false;
    const uint8_t* b = val_bytes_at(buffer);
    uint32_t n = val_length(buffer);
    bool drop = flags & PORT_DROP_LF;
    if (flags & PORT_LINES) {
        // With the drop flag set, a newline at the very start does not count as a line end. "\nab"
        // is then not ready, but "\nab\r" is.
        for (uint32_t i = drop && b[0] == '\n' ? 1 : 0; i < n; ++i)
            if (b[i] == '\r' || b[i] == '\n') return true;
        return false;
    }
    // Outside line mode any buffered byte will do, except a single newline that is going to be
    // dropped, since that would leave nothing to deliver.
    return !(n == 1 && b[0] == '\n' && drop);
}

}  // namespace

// ---- the devices ------------------------------------------------------------------------------

Value* net_device(Value* frame, int action) {
    switch (action) {
    case A_INIT: {
        net_port_init_spec(frame, frame + 1);
        const Value* host = port_field(frame, PF_HOST);
        // A spec without a host means listening: the port's device is switched to the listen
        // device, while the scheme word stays and still tells stream from datagram.
        if (is_none(host) || (is_string_type(val_type(host)) && val_length(host) == 0)) {
            set_integer(port_state_field(frame, PS_FUNC), DEVICE_LISTEN);
            add_flags(frame, PORT_PASS_THRU);
        }
        *RESULT_VALUE = frame[0];
        return RESULT_VALUE;
    }
    case A_OPEN:
        open_net_port(frame);
        return UNSET_VALUE;
    case A_READ: return read_net_port(frame);
    case A_WRITE: return write_net_port(frame);
    case A_COPY:
        // Only pass-thru ports hand over whole datagrams here; for the others copy is refused by
        // this device.
        if (!(port_flags(frame) & PORT_PASS_THRU)) raise_bad_port_action(action);
        return copy_datagram(frame);
    case A_INSERT: case A_CHANGE: {
        if (!(port_flags(frame) & PORT_PASS_THRU)) raise_bad_port_action(action);
        GcProtectScope protect;
        // The inserted value is first turned into text by the string action, then sent through the
        // port's write path. The answer is the port itself, not the text.
        Value text = insert_as_text(frame, action);
        push_gc_protect(&text);
        write_port_value(frame, &text);
        *RESULT_VALUE = frame[0];
        return RESULT_VALUE;
    }
    case A_CLOSE:
        close_net_socket(frame);
        return UNSET_VALUE;
    // The flag makes an unconnected port answer none here; the listen device passes false.
    case A_QUERY: return query_net_port(frame, true);
    case A_AWAKE: return NONE_VALUE;
    case A_GET_MODES: net_port_get_modes(frame); return UNSET_VALUE;
    case A_SET_MODES: net_port_set_modes(frame); return UNSET_VALUE;
    default: raise_bad_port_action(action);
    }
}

int net_wait_hook(WaitNode* node, Value* port) {
    uint32_t flags = port_flags(port);
    uint32_t async = parse_async_modes(port);
    int slot = socket_slot(port);
    // The ignore mode, a port neither open nor connecting, or a missing socket all leave the wait
    // with nothing to watch for this port.
    if ((async & ASYNC_IGNORE) || !(flags & (PORT_OPEN | PORT_CONNECTING)) || slot < 0) {
        node->kind = WAIT_NONE;
        return WAIT_NODE_FILLED;
    }
    uint32_t wanted = async & (ASYNC_READ | ASYNC_WRITE | ASYNC_ACCEPT | ASYNC_CONNECT);
    // Without any mode set, waiting on a port means waiting for data to read.
    if (!wanted) wanted = ASYNC_READ;
    // Data already taken into the buffer no longer makes the socket readable, so it has to be
    // noticed here or the wait could sleep on it.
    if ((wanted & ASYNC_READ) && net_line_ready(port)) return WAIT_READY_NOW;
    make_socket_wait_node(node, port, slot, wanted);
    return WAIT_NODE_FILLED;
}

namespace {

// A connected port for an accepted connection.
Value* accept_connection(Value* frame) {
    int slot = socket_slot(frame);
    int accepted = net_accept(slot, port_timeout_ms(frame), parse_async_modes(frame));
    if (accepted == NET_WOULD_BLOCK) raise_error_1(ERR_WOULD_BLOCK, frame);
    if (accepted < 0) raise_listen_port(ERR_NO_CONNECT);
    GcProtectScope protect;
    Value object;
    // The accepted socket belongs to no port yet, so an exception while the object is built has to
    // close it.
    try {
        Frame* f = copy_frame(frm(val_object_frame(standard_object_cell(STD_PORT))), false);
        set_object_value(&object, f);
        push_gc_protect(&object);
        *frame_value(f, PF_SCHEME) = *port_field(frame, PF_SCHEME);
    } catch (...) {
        net_close_socket(accepted);
        throw;
    }
    // The result may be an error value instead of a port. In that case the socket is closed before
    // the error is thrown.
    Value port = *make_port(&object, 0);
    if (!is_type(&port, T_PORT)) {
        net_close_socket(accepted);
        throw_error_value(&port);
    }
    push_gc_protect(&port);
    uint32_t listen_flags = port_flags(frame);
    // Text or binary, line, terminator and no-wait settings carry over from the listening port.
    // The open, read, write and direct flags are set by hand because this port does not go through
    // the open action.
    set_port_flags(&port, (listen_flags & (PORT_BINARY | PORT_LINES | PORT_WITH | PORT_NO_WAIT)) | PORT_READ |
                              PORT_WRITE | PORT_OPEN | PORT_DIRECT);
    const Value* with = port_state_field(frame, PS_WITH);
    if ((listen_flags & PORT_WITH) && is_string_type(val_type(with))) *port_state_field(&port, PS_WITH) = *with;
    else set_string_value(port_state_field(&port, PS_WITH), "\r\n", 2);
    *port_field(&port, PF_TIMEOUT) = *port_field(frame, PF_TIMEOUT);
    // The new port is served by the tcp device, so its reads and writes do not reach the listening
    // one.
    set_integer(port_state_field(&port, PS_FUNC), DEVICE_TCP);
    set_misc(&port, accepted + 1);
    uint32_t address = 0;
    int number = 0;
    // The two variables hold the remote end first and are reused for the local end below, so the
    // remote fields must be filled before the second call. Host and port number name the peer.
    os_socket_peer(accepted, &address, &number);
    set_integer(port_field(&port, PF_PORT_ID), number);
    set_address_tuple(port_field(&port, PF_HOST), address);
    set_integer(port_field(&port, PF_REMOTE_PORT), number);
    set_address_tuple(port_field(&port, PF_REMOTE_IP), address);
    os_socket_local(accepted, &address, &number);
    set_address_tuple(port_field(&port, PF_LOCAL_IP), address);
    set_integer(port_field(&port, PF_LOCAL_PORT), number);
    // Registered last, once its socket and address fields are in place.
    add_open_port(&port);
    *RESULT_VALUE = port;
    return RESULT_VALUE;
}

void open_listen_port(Value* frame) {
    Value text;
    set_string_value(&text, "listen port", 11);
    // The policy is asked about the fixed text, not a host, and before a socket is created.
    check_security(1, SEC_NET, &text);
    bool stream = is_stream_port(frame);
    int slot = net_open_socket(port_field(frame, PF_SCHEME));
    if (slot < 0) raise_listen_port(ERR_SOCKET_OPEN);
    set_socket_slot(frame, slot);
    const Value* id = port_field(frame, PF_PORT_ID);
    // A missing port number becomes 0 and goes to net_listen by address; whatever it leaves there
    // is written back to the port below.
    int32_t port_id = is_type(id, T_INTEGER) ? val_int(id) : 0;
    if (port_id < 0 || port_id > 65535) {
        // The socket is already open at this point, so a number out of range closes it and clears
        // the handle before raising.
        close_net_socket(frame);
        raise_error_1(ERR_INVALID_ARG, id);
    }
    const Value* backlog_field = port_field(frame, PF_BACKLOG);
    int backlog = is_type(backlog_field, T_INTEGER) ? val_int(backlog_field) : 5;
    int r;
    try {
        r = net_listen(slot, &port_id, backlog, stream, frame);
    } catch (...) {
        close_net_socket(frame);
        throw;
    }
    if (r != 0) {
        close_net_socket(frame);
        raise_listen_port(ERR_SOCKET_OPEN);
    }
    set_integer(port_field(frame, PF_PORT_ID), port_id);
    // A stream port keeps the listen device and yields connections through first or pick. A
    // datagram socket has nothing to accept, so the port itself becomes open for reading and
    // writing and moves to the udp device.
    if (stream) {
        add_flags(frame, PORT_PASS_THRU | PORT_DIRECT);
    } else {
        add_flags(frame, PORT_PASS_THRU | PORT_DIRECT | PORT_OPEN | PORT_READ | PORT_WRITE);
        set_integer(port_state_field(frame, PS_FUNC), DEVICE_UDP);
    }
}

}  // namespace

Value* listen_device(Value* frame, int action) {
    switch (action) {
    case A_INIT:
        net_port_init_spec(frame, frame + 1);
        *RESULT_VALUE = frame[0];
        return RESULT_VALUE;
    case A_OPEN:
        open_listen_port(frame);
        return UNSET_VALUE;
    // Both actions take the next connection; an index given to pick is not looked at.
    case A_PICK: case A_FIRST:
        return accept_connection(frame);
    case A_CLOSE:
        close_net_socket(frame);
        return UNSET_VALUE;
    case A_QUERY: return query_net_port(frame, false);
    case A_AWAKE: return NONE_VALUE;
    case A_GET_MODES:
        // async-modes gets no treatment of its own here, unlike in net_device; the pairs go to the
        // socket layer as they are.
        net_get_modes(frame, pairs_of(frame), socket_slot(frame), is_stream_port(frame));
        return UNSET_VALUE;
    case A_SET_MODES:
        net_set_modes(frame, pairs_of(frame), socket_slot(frame), is_stream_port(frame));
        return UNSET_VALUE;
    default: raise_bad_port_action(action);
    }
}

int listen_wait_hook(WaitNode* node, Value* port) {
    int slot = socket_slot(port);
    if (slot < 0 || !(port_flags(port) & PORT_OPEN)) {
        node->kind = WAIT_NONE;
        return WAIT_NODE_FILLED;
    }
    // The wait is for an incoming connection whatever the port's async modes say, since they are
    // not read here.
    make_socket_wait_node(node, port, slot, ASYNC_ACCEPT);
    return WAIT_NODE_FILLED;
}

// ---- dns ---------------------------------------------------------------------------------------

namespace {

int lookup_id(const Value* port) {
    const Value* misc = port_state_field(port, PS_MISC);
    // 0 means no lookup. The type test keeps a misc block, as the socket ports have, from being
    // read as an id.
    return is_type(misc, T_INTEGER) ? val_int(misc) : 0;
}

bool is_async_dns(const Value* port) {
    const Value* host = port_field(port, PF_HOST);
    if (!is_string_type(val_type(host))) return false;
    std::string text(reinterpret_cast<const char*>(val_bytes_at(host)), val_length(host));
    size_t slash = text.find('/');
    // What follows the first slash must be exactly "async", in any letter case: "/async" and
    // "x/ASYNC" qualify, "a/b/async" does not.
    return slash != std::string::npos && strcasecmp(text.c_str() + slash + 1, "async") == 0;
}

void open_dns_port(Value* frame) {
    add_flags(frame, PORT_PASS_THRU | PORT_DIRECT);
    // A plain dns port needs no lookup of its own; its copy does the whole work while the caller
    // waits.
    if (!is_async_dns(frame)) return;
    int id = dns_new_lookup();
    if (id < 0) raise_with_host(ERR_SOCKET_OPEN, frame);
    // The modes double as the lookup's state: write alone means idle and ready for an insert, read
    // and write together mean a lookup is under way. Insert, copy and the wait hook all test this.
    set_async_modes(frame, ASYNC_WRITE);
    set_integer(port_state_field(frame, PS_MISC), id);
}

Value* copy_dns_port(Value* frame) {
    uint32_t async = parse_async_modes(frame);
    int timeout = port_timeout_ms(frame);
    GcProtectScope protect;
    Value answer;
    set_none(&answer);
    push_gc_protect(&answer);
    // Without the write mode the port is synchronous and the host decides: a tuple is looked up as
    // an address, text as a name, and an empty or missing host gives this machine's own name
    // without asking the policy.
    if (!(async & ASYNC_WRITE)) {
        Value host = *port_field(frame, PF_HOST);
        push_gc_protect(&host);
        if (is_type(&host, T_TUPLE)) {
            check_net_security(0, &host);
            dns_lookup_address_blocking(address_of_tuple(&host), timeout, &answer);
        } else if (is_string_type(val_type(&host)) && val_length(&host) > 0) {
            check_net_security(0, &host);
            uint32_t address = dns_lookup_name_blocking(&host, timeout);
            // An address of 0 stands for not found and leaves the answer none.
            if (address) set_address_tuple(&answer, address);
        } else {
            std::string name = os_host_name();
            if (name.empty()) name = "localhost";
            set_string_value(&answer, name.data(), (uint32_t)name.size());
        }
        *RESULT_VALUE = answer;
        return RESULT_VALUE;
    }
    // Only the write mode is set, so no lookup was started and there is no result to collect.
    if (!(async & ASYNC_READ)) raise_bad_port_action(A_COPY);
    int r = dns_lookup_result(lookup_id(frame), !(port_flags(frame) & PORT_NO_WAIT), timeout, &answer);
    // Raised before the modes change, so the lookup still counts as pending and copy can be tried
    // again.
    if (r == NET_WOULD_BLOCK) raise_error_1(ERR_WOULD_BLOCK, frame);
    // Back to idle before the answer is given, so the port accepts another insert even after a
    // lookup that failed, which answers none.
    set_async_modes(frame, ASYNC_WRITE);
    *RESULT_VALUE = r == 0 ? answer : *NONE_VALUE;
    return RESULT_VALUE;
}

Value* insert_dns_port(Value* frame, int action) {
    // One lookup at a time: an insert while one is pending, or on a synchronous port, is refused.
    if (!async_modes_exactly(frame, ASYNC_WRITE)) raise_bad_port_action(action);
    GcProtectScope protect;
    Value text = insert_as_text(frame, action);
    push_gc_protect(&text);
    // The name is checked here because it arrives with the insert; when the port was opened there
    // was nothing to ask about.
    check_net_security(0, &text);
    if (!dns_start_lookup(lookup_id(frame), &text)) raise_bad_port_action(action);
    // Set after the lookup has started, so a failed start leaves the port idle.
    set_async_modes(frame, ASYNC_READ | ASYNC_WRITE);
    *RESULT_VALUE = frame[0];
    return RESULT_VALUE;
}

}  // namespace

Value* dns_device(Value* frame, int action) {
    switch (action) {
    case A_INIT:
        net_port_init_spec(frame, frame + 1);
        // Replaces the block that net_port_init_spec has just stored, since this device keeps a
        // plain integer there; the order of the two steps matters.
        set_integer(port_state_field(frame, PS_MISC), 0);
        *RESULT_VALUE = frame[0];
        return RESULT_VALUE;
    case A_OPEN:
        open_dns_port(frame);
        return UNSET_VALUE;
    case A_COPY: return copy_dns_port(frame);
    case A_INSERT: return insert_dns_port(frame, action);
    case A_CLOSE:
        // A synchronous port has id 0 and nothing to free. Clearing the id also makes a second
        // close do nothing.
        if (lookup_id(frame) > 0) {
            dns_free_lookup(lookup_id(frame));
            set_integer(port_state_field(frame, PS_MISC), 0);
            set_none(port_field(frame, PF_ASYNC_MODES));
        }
        return UNSET_VALUE;
    case A_AWAKE: return NONE_VALUE;
    default: raise_bad_port_action(action);
    }
}

int dns_wait_hook(WaitNode* node, Value* port) {
    // Both tests are needed: an open asynchronous port has an id while idle, but only a pending
    // lookup can bring an event to wait for.
    if (lookup_id(port) > 0 && async_modes_exactly(port, ASYNC_READ | ASYNC_WRITE)) {
        init_dns_wait_node(node, port, lookup_id(port));
        return WAIT_NODE_FILLED;
    }
    node->kind = WAIT_NONE;
    return WAIT_NODE_FILLED;
}
