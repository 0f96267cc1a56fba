// The socket layer: connects, accepts, reads and writes that wait in the wait
// loop (with an escape node, so escape halts any network wait), the name
// lookup records, socket options and multicast groups, the interface objects
// and `connected?`. A wait that the system would let run forever ends here
// with 512 after the port's time-out.
#include "ports/net_socket.h"
#include "ports/port.h"
#include "ports/wait.h"
#include "core/boot.h"
#include "core/error.h"
#include "core/scan.h"
#include "host/os_network.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// net_send cuts its data into pieces of this size, and net_recv asks for no more than this in one
// call however large the buffer is.
constexpr int SLICE = 32000;  // the most bytes one system call moves

bool started = false;

// Starts the layer once: the host's name and address in system/network.
void net_startup() {
    // The flag is set before any work, so startup is tried once only: a system/network that is not
    // yet an object at the first call is not filled in by a later one.
    if (started) return;
    started = true;
    Value* network = system_field(SYS_NETWORK);
    if (!is_type(network, T_OBJECT)) return;
    Frame* f = frm(val_object_frame(network));
    // Slots 1 and 2 are written below, so the frame must have at least three slots counting slot
    // 0.
    if (frame_length(f) < 3) return;
    std::string name = os_host_name();
    set_string_value(frame_value(f, 1), name.data(), (uint32_t)name.size());
    set_address_tuple(frame_value(f, 2), os_host_address());
}

// Waits on the list and reports an escape: evaluation halts.
int run_network_wait(WaitList* list, WaitNode* escape) {
    int ready = wait_for_events(list);
    // The escape node belongs to the list, so its flag has to be read before wait_list_free_all;
    // the halt comes last so that the nodes are released first.
    bool escaped = escape->flags & WAIT_READY;
    wait_list_free_all(list);
    if (escaped) halt_on_console_interrupt();
    return ready;
}

// Ready test for socket nodes. It takes the flag rather than just looking at it, so one
// notification satisfies one test.
bool socket_node_ready(WaitNode* n) { return os_socket_take_ready(n->value); }

// The order of the tests is the priority: accept wins over connect, and connect over read or
// write. Both ASYNC_READ and ASYNC_WRITE give SELECT_READ_WRITE, and no known bit at all falls
// through to SELECT_READ.
SelectMode select_mode_for(uint32_t events) {
    if (events & ASYNC_ACCEPT) return SELECT_LISTEN;
    if (events & ASYNC_CONNECT) return SELECT_CONNECT;
    if ((events & ASYNC_READ) && (events & ASYNC_WRITE)) return SELECT_READ_WRITE;
    if (events & ASYNC_WRITE) return SELECT_WRITE;
    return SELECT_READ;
}

[[noreturn]] void raise_timeout() { raise_error_0(ERR_TIMEOUT); }

void set_port_number(Value* cell, int n) { set_integer(cell, n); }

// Records the socket's own end in the port. The zero defaults are what gets stored if the query
// leaves its outputs untouched.
void fill_local(const Value* port, int slot) {
    uint32_t address = 0;
    int number = 0;
    os_socket_local(slot, &address, &number);
    set_address_tuple(port_field(port, PF_LOCAL_IP), address);
    set_port_number(port_field(port, PF_LOCAL_PORT), number);
}

void fill_remote(const Value* port, uint32_t address, int number) {
    set_address_tuple(port_field(port, PF_REMOTE_IP), address);
    set_port_number(port_field(port, PF_REMOTE_PORT), number);
}

// Tries the call until it stops would-blocking, waiting for `events` between
// tries; the time-out raises 512.
template <typename Call>
int retry_while_blocked(int slot, int timeout_ms, uint32_t async_bit, uint32_t async, uint32_t events, Call call) {
    // The outcome of a blocked call depends on the caller. With async_bit set in async it returns
    // NET_WOULD_BLOCK at once, with a zero time-out it returns NET_NOTHING_TO_WAIT, and otherwise
    // it waits and tries again. A negative time-out waits without a timer. Each wait gets the full
    // time-out, so a wake-up that still finds the socket blocked starts the count afresh.
    for (;;) {
        int n = call();
        if (n != SOCK_WOULD_BLOCK) return n;
        if (async & async_bit) return NET_WOULD_BLOCK;
        if (timeout_ms == 0) return NET_NOTHING_TO_WAIT;
        if (!wait_for_socket(slot, timeout_ms, events)) raise_timeout();
    }
}

}  // namespace

// ---- addresses ------------------------------------------------------------------------------

void set_address_tuple(Value* cell, uint32_t address) {
    init_value(cell, T_TUPLE);
    tuple_bytes(cell)[0] = 4;
    std::memcpy(val_tuple(cell), &address, 4);
}

// Inverse of set_address_tuple. A short tuple is filled with zeros on the right, so 10.1 becomes
// the bytes 10, 1, 0, 0; parts beyond the fourth are ignored.
uint32_t address_of_tuple(const Value* tuple) {
    uint8_t bytes[4] = {0, 0, 0, 0};
    int n = std::min(val_tuple_len(tuple), 4);
    std::memcpy(bytes, val_tuple(tuple), (size_t)n);
    uint32_t address;
    std::memcpy(&address, bytes, 4);
    return address;
}

// ---- sockets --------------------------------------------------------------------------------

int net_open_socket(const Value* scheme) {
    net_startup();
    bool stream;
    // A scheme that is not a word gets an empty name, which matches none of the protocols and so
    // ends in the same ERR_INVALID_SPEC as an unknown word.
    const char* name = is_any_word_type(val_type(scheme)) ? symbol_text(val_word_sym(scheme)) : "";
    if (!strcasecmp(name, "tcp")) stream = true;
    else if (!strcasecmp(name, "udp") || !strcasecmp(name, "icmp")) stream = false;
    else {
        Value text;
        set_string_value(&text, name, (uint32_t)std::strlen(name));
        raise_error_1(ERR_INVALID_SPEC, &text);
    }
    return os_socket_open(stream);
}

void net_close_socket(int slot) { os_socket_close(slot); }

// Connected means that the system can name a peer; the address and number it gives are thrown
// away.
bool socket_is_connected(int slot) {
    uint32_t address;
    int number;
    return os_socket_peer(slot, &address, &number);
}

int socket_bytes_readable(int slot) { return os_socket_bytes_readable(slot); }

// Sets the node up and also changes the socket: its notification mode is switched to match the
// events, and stays so after the wait. Callers that need another mode afterwards set it
// themselves, as net_send and net_connect do.
void make_socket_wait_node(WaitNode* node, const Value* port, int slot, uint32_t async) {
    os_socket_set_mode(slot, select_mode_for(async));
    os_socket_take_ready(slot);  // a flag left from an earlier wait says nothing now
    node->kind = WAIT_SOCKET;
    node->value = slot;
    node->data = *port;
    node->busy = 1;
    node->ready_test = socket_node_ready;
}

// Blocks until the socket signals, the timer runs out or the user escapes. Returns 1 for ready and
// 0 for a time-out, and leaves it to the caller whether that is an error: net_connect returns
// NET_FAILED, the others raise 512.
int wait_for_socket(int slot, int timeout_ms, uint32_t events) {
    WaitList list = {nullptr, nullptr};
    // Without a positive time-out no timer joins the list, so only the socket or an escape can end
    // the wait.
    if (timeout_ms > 0) {
        WaitNode* timer = wait_node_alloc();
        wait_node_set_timer(timer, timeout_ms);
        wait_list_append(&list, timer);
    }
    WaitNode* escape = wait_node_alloc();
    escape->kind = WAIT_ESCAPE;
    wait_list_append(&list, escape);
    WaitNode* node = wait_node_alloc();
    // This wait serves a blocking call and not a port in a wait list, so the node carries none as
    // its data.
    Value none;
    set_none(&none);
    make_socket_wait_node(node, &none, slot, events);
    wait_list_append(&list, node);
    int ready = run_network_wait(&list, escape);
    return ready > 0 ? 1 : 0;
}

int net_connect(int slot, const Value* host, int port_number, const Value* port, int timeout_ms, bool stream,
                uint32_t async) {
    uint32_t address;
    if (is_type(host, T_TUPLE)) address = address_of_tuple(host);
    else if (is_string_type(val_type(host))) address = dns_lookup_name_blocking(host, timeout_ms);
    else return NET_BAD_ADDRESS;
    if (!address) return NET_BAD_ADDRESS;
    if (stream) {
        // The mode is set before the connect call so that its completion is already being watched
        // for when the call reports that it would block.
        os_socket_set_mode(slot, SELECT_CONNECT);
        int r = os_socket_connect(slot, address, port_number);
        if (r == SOCK_WOULD_BLOCK) {
            // An async caller gets control back with the socket still in connect mode and the
            // port's address fields not yet filled.
            if (async & ASYNC_CONNECT) return NET_WOULD_BLOCK;
            // The notification reports a refused connect at once; silence
            // until the time-out is a failure too.
            if (!wait_for_socket(slot, timeout_ms, ASYNC_CONNECT)) return NET_FAILED;
            // A notification only says that the attempt has ended. The pending error and the
            // presence of a peer together decide whether it succeeded.
            if (os_socket_error(slot) != 0 || !socket_is_connected(slot)) return NET_FAILED;
        } else if (r != 0) {
            return NET_FAILED;
        }
        os_socket_set_mode(slot, SELECT_READ);
    }
    // For a datagram socket this is the whole of connecting: nothing is sent, and the stored
    // remote address and port are what net_sendto later reads.
    fill_remote(port, address, port_number);
    fill_local(port, slot);
    return 0;
}

int net_listen(int slot, int32_t* port_id, int backlog, bool stream, const Value* port) {
    // Checked before the bind, and for datagram sockets too, so a bad backlog raises an error
    // without touching the socket.
    if (backlog <= 0) {
        Value b;
        set_integer(&b, backlog);
        raise_error_1(ERR_OUT_OF_RANGE, &b);
    }
    if (!os_socket_bind(slot, 0, *port_id)) return NET_FAILED;
    if (stream) {
        if (!os_socket_listen(slot, backlog)) return NET_FAILED;
        os_socket_set_mode(slot, SELECT_LISTEN);
    }
    uint32_t address = 0;
    int bound = 0;
    // The bound port is read back rather than assumed, because a request for port 0 lets the
    // system choose one. The caller sees the real number through port_id and in the port's local
    // fields.
    if (!os_socket_local(slot, &address, &bound)) return NET_FAILED;
    *port_id = bound;
    set_address_tuple(port_field(port, PF_LOCAL_IP), address);
    set_integer(port_field(port, PF_LOCAL_PORT), bound);
    return 0;
}

int net_accept(int slot, int timeout_ms, uint32_t async) {
    int accepted = retry_while_blocked(slot, timeout_ms, ASYNC_ACCEPT, async, ASYNC_ACCEPT,
                                       [&] { return os_socket_accept(slot); });
    // A zero time-out with nobody connecting is reported in the same way as an async accept that
    // would block, so callers have one result to test for.
    if (accepted == NET_NOTHING_TO_WAIT) return NET_WOULD_BLOCK;
    return accepted;
}

int net_recv(int slot, uint8_t* buffer, int size, int timeout_ms, uint32_t async) {
    // Returning early keeps a zero-size read from reaching the system, where its 0 would look like
    // the end of the stream.
    if (size <= 0) return 0;
    os_socket_set_mode(slot, SELECT_READ);
    int n = std::min(size, SLICE);
    // Gives at most one slice, and possibly less: a 100000-byte buffer asks for 32000 bytes, and
    // the caller must call again for more. NET_NOTHING_TO_WAIT passes through unchanged when the
    // time-out is zero.
    return retry_while_blocked(slot, timeout_ms, ASYNC_READ, async, ASYNC_READ,
                               [&] { return os_socket_recv(slot, buffer, n); });
}

// Reads one datagram and records its sender in the port, so a following net_sendto answers whoever
// sent last. The port's fields change only when data has arrived.
int net_recvfrom(int slot, uint8_t* buffer, int size, int timeout_ms, const Value* port, uint32_t async) {
    for (;;) {
        uint32_t address = 0;
        int number = 0;
        int n = retry_while_blocked(slot, timeout_ms, ASYNC_READ, async, ASYNC_READ,
                                    [&] { return os_socket_recvfrom(slot, buffer, size, &address, &number); });
        if (n == 0) continue;  // an empty datagram is skipped
        if (n < 0) return n;
        fill_remote(port, address, number);
        fill_local(port, slot);
        return n;
    }
}

// Sends everything or raises a time-out, unless the caller is async. 70000 bytes go out as 32000,
// 32000 and 6000 when the system takes each slice whole; if it takes less, the next slice starts
// where that one stopped.
int net_send(int slot, const uint8_t* data, int length, int timeout_ms, uint32_t async) {
    if (!socket_is_connected(slot)) return NET_FAILED;
    int sent = 0;
    while (sent < length) {
        int slice = std::min(length - sent, SLICE);
        os_socket_set_mode(slot, SELECT_WRITE);
        int n = os_socket_send(slot, data + sent, slice);
        if (n == SOCK_WOULD_BLOCK) {
            if (async & ASYNC_WRITE) {
                os_socket_set_mode(slot, SELECT_READ);
                // Bytes already taken must be reported, or the caller would send them twice:
                // blocked after one full slice it returns 32000, and NET_WOULD_BLOCK only when
                // nothing has gone out.
                return sent > 0 ? sent : NET_WOULD_BLOCK;
            }
            // A peer that stops reading never makes room: the time-out ends it.
            bool room = wait_for_socket(slot, timeout_ms > 0 ? timeout_ms : 1, ASYNC_WRITE);
            os_socket_set_mode(slot, SELECT_READ);
            if (!room) raise_timeout();
            continue;
        }
        os_socket_set_mode(slot, SELECT_READ);
        if (n < 0) return NET_FAILED;
        sent += n;
    }
    return sent;
}

int net_sendto(int slot, const uint8_t* data, int length, const Value* port) {
    const Value* ip = port_field(port, PF_REMOTE_IP);
    const Value* number = port_field(port, PF_REMOTE_PORT);
    // The target comes from the port's fields, so net_connect or net_recvfrom must have filled
    // them, or the caller must have set both.
    if (!is_type(ip, T_TUPLE) || !is_type(number, T_INTEGER)) return NET_FAILED;
    int n = os_socket_sendto(slot, data, length, address_of_tuple(ip), val_int(number));
    // The local end is read after the send because the system gives an unbound datagram socket its
    // port at the first send.
    fill_local(port, slot);
    return n == SOCK_WOULD_BLOCK ? NET_WOULD_BLOCK : n;
}

// ---- name lookups ----------------------------------------------------------------------------

namespace {

// Bits, not exclusive states: a finished reverse lookup holds 1 + 2 + 4 = 7. Zero means that the
// record has no lookup under way.
enum LookupState : uint8_t { LOOKUP_REVERSE = 1, LOOKUP_STARTED = 2, LOOKUP_DONE = 4, LOOKUP_FAILED = 8 };

// A record can be live without being started: that is its state between dns_new_lookup and
// dns_start_lookup, and again once a result has been collected.
struct DnsLookup {
    bool live = false;
    uint8_t state = 0;
};

DnsLookup lookup_records[LOOKUP_IDS];

DnsLookup* lookup_at(int id) {
    // Id 0 is not valid, so usable ids run from 1 to LOOKUP_IDS - 1. A freed id gives null, which
    // lets callers free the same id twice without harm.
    return id > 0 && id < LOOKUP_IDS && lookup_records[id].live ? &lookup_records[id] : nullptr;
}

bool lookup_node_ready(WaitNode* n) { return dns_lookup_is_done(n->value); }

// Waits for the lookup; escape frees it and halts, the time-out raises 512.
void wait_for_lookup(int id, int timeout_ms) {
    WaitList list = {nullptr, nullptr};
    if (timeout_ms > 0) {
        WaitNode* timer = wait_node_alloc();
        wait_node_set_timer(timer, timeout_ms);
        wait_list_append(&list, timer);
    }
    WaitNode* escape = wait_node_alloc();
    escape->kind = WAIT_ESCAPE;
    wait_list_append(&list, escape);
    WaitNode* node = wait_node_alloc();
    Value none;
    set_none(&none);
    init_dns_wait_node(node, &none, id);
    wait_list_append(&list, node);
    int ready = wait_for_events(&list);
    bool escaped = escape->flags & WAIT_READY;
    wait_list_free_all(&list);
    if (escaped) {
        // Freed before halting, since control is not expected back here. A second free in a
        // caller's catch block then finds no live record and does nothing.
        dns_free_lookup(id);
        halt_on_console_interrupt();
    }
    // The lookup is tested once more after the timer has run out, so an answer that arrives at the
    // last moment is used rather than turned into an error.
    if (ready == 0 && !dns_lookup_is_done(id)) raise_timeout();
}

bool only_digits_and_dots(const uint8_t* text, uint32_t n) {
    if (n == 0) return false;
    for (uint32_t i = 0; i < n; ++i)
        if (!((text[i] >= '0' && text[i] <= '9') || text[i] == '.')) return false;
    return true;
}

}  // namespace

int dns_new_lookup() {
    net_startup();
    int largest = 0;
    for (int id = 1; id < LOOKUP_IDS; ++id)
        if (lookup_records[id].live) largest = id;
    // The new id is one above the highest live one, and gaps below are not filled: with 1 and 3
    // live the next is 4. The result is -1 while the last id is live, whatever is free beneath it.
    if (largest >= LOOKUP_IDS - 1) return -1;
    int id = largest + 1;
    lookup_records[id] = DnsLookup{};
    lookup_records[id].live = true;
    return id;
}

bool dns_start_lookup(int id, const Value* value) {
    DnsLookup* record = lookup_at(id);
    if (!record) return false;
    uint32_t address = 0;
    bool reverse;
    std::string name;
    if (is_string_type(val_type(value))) {
        const uint8_t* text = val_bytes_at(value);
        uint32_t n = val_length(value);
        // The width test must come first, because memchr then reads n single bytes. A zero byte is
        // refused since it would end the name early once treated as a C string.
        if (ser_width(val_series(value)) != 1 || std::memchr(text, 0, n)) raise_error_1(ERR_INVALID_SPEC, value);
        reverse = only_digits_and_dots(text, n);
        if (reverse) {
            Value tuple;
            const uint8_t* end = scan_tuple_token(text, n, &tuple);
            // The scanner has to consume the whole text; a tuple followed by leftovers is an
            // error, not a lookup of its first part.
            if (end != text + n) raise_error_1(ERR_INVALID_SPEC, value);
            address = address_of_tuple(&tuple);
        } else {
            // Names are cut to their first 255 bytes without an error.
            name.assign(reinterpret_cast<const char*>(text), std::min<uint32_t>(n, 255));
        }
    } else if (is_type(value, T_TUPLE)) {
        reverse = true;
        address = address_of_tuple(value);
    } else {
        raise_error_1(ERR_INVALID_SPEC, value);
    }
    record->state = (uint8_t)(LOOKUP_STARTED | (reverse ? LOOKUP_REVERSE : 0));
    os_lookup_start(id, reverse, name, address);
    return true;
}

// Polls the system until it has an answer, then remembers that in the state so later calls return
// at once. An unknown id or one that was not started counts as not done.
bool dns_lookup_is_done(int id) {
    DnsLookup* record = lookup_at(id);
    if (!record || !(record->state & LOOKUP_STARTED)) return false;
    if (record->state & LOOKUP_DONE) return true;
    bool failed;
    uint32_t address;
    std::string name;
    if (!os_lookup_result(id, &failed, &address, &name)) return false;
    record->state |= LOOKUP_DONE | (failed ? LOOKUP_FAILED : 0);
    return true;
}

// Returns 0 once the lookup has finished, even if it found nothing: out is then none. Otherwise
// out holds a string for a reverse lookup or a tuple for a forward one. NET_FAILED means that
// there is no started lookup under this id.
int dns_lookup_result(int id, bool wait, int timeout_ms, Value* out) {
    for (;;) {
        DnsLookup* record = lookup_at(id);
        if (!record || !(record->state & LOOKUP_STARTED)) return NET_FAILED;
        if (dns_lookup_is_done(id)) {
            bool failed;
            uint32_t address;
            std::string name;
            // The done test above has read this result already and discarded it, so the system
            // layer must keep it until os_lookup_cancel is called.
            os_lookup_result(id, &failed, &address, &name);
            if (failed) set_none(out);
            else if (record->state & LOOKUP_REVERSE) set_string_value(out, name.data(), (uint32_t)name.size());
            else set_address_tuple(out, address);
            // Collecting the answer clears the state but keeps the id live: a second call for the
            // same result gives NET_FAILED, and the id can start another lookup until
            // dns_free_lookup releases it.
            record->state = 0;
            os_lookup_cancel(id);
            return 0;
        }
        if (!wait) return NET_WOULD_BLOCK;
        // After the wait the loop looks the record up again instead of trusting the old pointer's
        // state.
        wait_for_lookup(id, timeout_ms);
    }
}

void dns_free_lookup(int id) {
    DnsLookup* record = lookup_at(id);
    if (!record) return;
    os_lookup_cancel(id);
    *record = DnsLookup{};
}

void init_dns_wait_node(WaitNode* node, const Value* port, int id) {
    node->kind = WAIT_LOOKUP;
    node->value = id;
    node->data = *port;
    node->busy = 1;
    node->ready_test = lookup_node_ready;
}

// Runs a whole lookup under a temporary id. Returns 0 when no id is free, when the lookup fails,
// or when the answer is not an address.
uint32_t dns_lookup_name_blocking(const Value* name, int timeout_ms) {
    int id = dns_new_lookup();
    if (id < 0) return 0;
    Value answer;
    set_none(&answer);
    try {
        if (dns_start_lookup(id, name)) dns_lookup_result(id, true, timeout_ms, &answer);
    } catch (...) {
        // Bad names, time-outs and escapes leave as exceptions, and the id must be given back on
        // that path too.
        dns_free_lookup(id);
        throw;
    }
    dns_free_lookup(id);
    return is_type(&answer, T_TUPLE) ? address_of_tuple(&answer) : 0;
}

// Reverse counterpart of dns_lookup_name_blocking. The result is true only if out received a name;
// otherwise out stays none.
bool dns_lookup_address_blocking(uint32_t address, int timeout_ms, Value* out) {
    set_none(out);
    int id = dns_new_lookup();
    if (id < 0) return false;
    Value tuple;
    set_address_tuple(&tuple, address);
    try {
        if (dns_start_lookup(id, &tuple)) dns_lookup_result(id, true, timeout_ms, out);
    } catch (...) {
        dns_free_lookup(id);
        throw;
    }
    dns_free_lookup(id);
    return is_string_type(val_type(out));
}

// ---- socket options ---------------------------------------------------------------------------

namespace {

enum ModeKind { MODE_LOGIC, MODE_INTEGER, MODE_TUPLE, MODE_GROUPS, MODE_INTERFACES, MODE_ASYNC };

struct NetModeRow {
    const char* word;
    int option;  // a SocketOption, or -1
    bool tcp, udp, settable, multicast;
    ModeKind kind;
};

// Columns after the option are tcp, udp, settable and multicast, in that order. "no-delay", for
// example, is for stream sockets only, can be set, and does not depend on multicast support. Rows
// with option -1 have no single system option behind them and are handled by kind.
const NetModeRow net_mode_rows[] = {
    {"broadcast", OPT_BROADCAST, false, true, true, false, MODE_LOGIC},
    {"type-of-service", OPT_TYPE_OF_SERVICE, true, true, true, false, MODE_INTEGER},
    {"keep-alive", OPT_KEEP_ALIVE, true, false, true, false, MODE_LOGIC},
    {"receive-buffer-size", OPT_RECEIVE_BUFFER, true, true, true, false, MODE_INTEGER},
    {"send-buffer-size", OPT_SEND_BUFFER, true, true, true, false, MODE_INTEGER},
    {"no-delay", OPT_NO_DELAY, true, false, true, false, MODE_LOGIC},
    {"multicast-ttl", OPT_MULTICAST_TTL, false, true, true, true, MODE_INTEGER},
    {"multicast-loopback", OPT_MULTICAST_LOOP, false, true, true, true, MODE_LOGIC},
    {"multicast-interface", OPT_MULTICAST_INTERFACE, false, true, true, true, MODE_TUPLE},
    {"multicast-groups", -1, false, true, true, true, MODE_GROUPS},
    {"interfaces", -1, true, true, false, false, MODE_INTERFACES},
    {"async-modes", -1, true, false, false, false, MODE_ASYNC},
};

// Multicast rows disappear altogether on a system without multicast, both from the list of modes
// and as keys.
bool row_in_service(const NetModeRow& row, bool stream) {
    if (row.multicast && !os_multicast_supported()) return false;
    return stream ? row.tcp : row.udp;
}

const NetModeRow* find_net_mode(const Value* key) {
    uint32_t canon = val_word_canon(key);
    for (const NetModeRow& row : net_mode_rows)
        if (symbol_canon(intern_word(row.word)) == canon) return &row;
    return nullptr;
}

bool is_word(const Value* key, const char* text) { return val_word_canon(key) == symbol_canon(intern_word(text)); }

// The port's stored [group interface] pairs: the second value of state/misc.
Value* stored_groups(const Value* port) {
    // Null means that the port has no group store; reading the modes then gives an empty block,
    // while setting groups raises an error.
    Value* misc = port_state_field(port, PS_MISC);
    if (!is_type(misc, T_BLOCK) || val_length(misc) < 2 || !is_type(val_block_at(misc) + 1, T_BLOCK)) return nullptr;
    return val_block_at(misc) + 1;
}

bool pair_of_tuples(const Value* item) {
    return is_block_type(val_type(item)) && val_length(item) >= 2 && is_type(val_block_at(item), T_TUPLE) &&
           is_type(val_block_at(item) + 1, T_TUPLE);
}

bool same_pair(const Value* a, const Value* b) {
    return address_of_tuple(val_block_at(a)) == address_of_tuple(val_block_at(b)) &&
           address_of_tuple(val_block_at(a) + 1) == address_of_tuple(val_block_at(b) + 1);
}

bool pair_in(const Value* pair, const Value* block) {
    for (const Value* v = val_block_at(block); !is_end(v); ++v)
        if (pair_of_tuples(v) && same_pair(pair, v)) return true;
    return false;
}

// Makes the memberships match the requested block by leaving first and joining second. With A and
// B stored and B and C requested, A is left, B is untouched and C is joined.
void set_multicast_groups(const Value* port, int slot, const Value* value) {
    if (!is_block_type(val_type(value))) raise_error_1(ERR_INVALID_ARG, value);
    // Every item is checked before any membership changes, so a malformed request leaves the
    // socket and the store as they were.
    for (const Value* v = val_block_at(value); !is_end(v); ++v)
        if (!pair_of_tuples(v)) raise_error_1(ERR_INVALID_ARG, v);
    Value* stored = stored_groups(port);
    if (!stored) raise_error_1(ERR_INVALID_ARG, value);
    Series* groups = val_series(stored);
    // Walks from the tail down because removing an item shifts those after it; the indexes still
    // to be visited stay valid.
    for (uint32_t i = groups->tail; i-- > 0;) {
        Value* pair = ser_cell(groups, i);
        if (pair_of_tuples(pair) && pair_in(pair, value)) continue;
        // A stored item that is not a pair has no membership to leave and is just removed. A
        // failed leave raises before the removal, so the store still lists that group.
        if (pair_of_tuples(pair) &&
            !os_socket_membership(slot, false, address_of_tuple(val_block_at(pair)), address_of_tuple(val_block_at(pair) + 1)))
            raise_error_1(ERR_INVALID_ARG, value);
        remove_series_units(groups, i, 1);
    }
    GcProtectScope protect;
    // Copies the cell, not the block, so the appends below go into the port's own stored series.
    Value fresh = *stored;
    push_gc_protect(&fresh);
    for (const Value* v = val_block_at(value); !is_end(v); ++v) {
        // Testing against the growing store also catches duplicates: a pair given twice is joined
        // once.
        if (pair_in(v, &fresh)) continue;
        if (!os_socket_membership(slot, true, address_of_tuple(val_block_at(v)), address_of_tuple(val_block_at(v) + 1)))
            raise_error_1(ERR_INVALID_ARG, value);
        // The copied pair is reachable from nowhere until it has been appended, so a collection in
        // between could free it. Only its first two items are kept.
        GcDisableScope no_collection;
        Value pair;
        set_series_value(&pair, T_BLOCK, copy_block_part(val_series(v), val_index(v), 2, false), 0);
        append_value(val_series(&fresh), &pair);
    }
}

}  // namespace

void net_get_modes(const Value* port, Value* pairs, int slot, bool stream) {
    // Pairs are key then value, and a last key without a value is ignored: in a block of five
    // items the fifth is not looked at. Only pairs whose value is unset are questions; the rest
    // are left alone.
    for (uint32_t i = 0; i + 1 < val_length(pairs); i += 2) {
        Value* key = val_block_at(pairs) + i;
        Value* value = key + 1;
        if (!is_unset(value)) continue;
        if (is_word(key, "network-modes")) {
            Series* words = make_block(nullptr, 12);
            // The block is put in its cell before being filled, so it can be reached through pairs
            // while words are appended.
            set_series_value(value, T_BLOCK, words, 0);
            for (const NetModeRow& row : net_mode_rows)
                if (row_in_service(row, stream)) append_word_to_block(words, intern_word(row.word));
            continue;
        }
        const NetModeRow* row = find_net_mode(key);
        if (!row || !row_in_service(*row, stream) || row->kind == MODE_ASYNC) raise_error_1(ERR_INVALID_ARG, key);
        switch (row->kind) {
        case MODE_GROUPS: {
            Value* stored = stored_groups(port);
            // A deep copy, so a caller who changes the answer does not change the port's record of
            // its memberships.
            if (stored) set_series_value(value, T_BLOCK, copy_block_part(val_series(stored), val_index(stored), val_length(stored), true), 0);
            else set_series_value(value, T_BLOCK, make_block(nullptr, 0), 0);
            break;
        }
        case MODE_INTERFACES: {
            Series* objects = make_interface_objects();
            if (!objects) set_none(value); else set_series_value(value, T_BLOCK, objects, 0);
            break;
        }
        default: {
            int n = 0;
            if (!os_socket_get_option(slot, (SocketOption)row->option, &n)) raise_error_1(ERR_INVALID_ARG, key);
            if (row->kind == MODE_LOGIC) set_logic(value, n != 0);
            else if (row->kind == MODE_TUPLE) set_address_tuple(value, (uint32_t)n);
            else set_integer(value, n);
        }
        }
    }
}

void net_set_modes(const Value* port, Value* pairs, int slot, bool stream) {
    // Takes the same pairs as net_get_modes but acts on those that have a value. Pairs are applied
    // in order, so an error at the third leaves the first two in force.
    for (uint32_t i = 0; i + 1 < val_length(pairs); i += 2) {
        Value* key = val_block_at(pairs) + i;
        Value* value = key + 1;
        if (is_unset(value)) continue;
        const NetModeRow* row = find_net_mode(key);
        if (!row || !row->settable || !row_in_service(*row, stream)) raise_error_1(ERR_INVALID_ARG, key);
        bool ok;
        switch (row->kind) {
        case MODE_LOGIC:
            if (!is_type(value, T_LOGIC)) raise_error_1(ERR_INVALID_ARG, value);
            ok = os_socket_set_option(slot, (SocketOption)row->option, val_logic(value) ? 1 : 0);
            break;
        case MODE_INTEGER:
            if (!is_type(value, T_INTEGER)) raise_error_1(ERR_INVALID_ARG, value);
            ok = os_socket_set_option(slot, (SocketOption)row->option, val_int(value));
            break;
        case MODE_TUPLE:
            if (!is_type(value, T_TUPLE)) raise_error_1(ERR_INVALID_ARG, value);
            ok = os_socket_set_option(slot, (SocketOption)row->option, (int)address_of_tuple(value));
            break;
        case MODE_GROUPS:
            set_multicast_groups(port, slot, value);
            ok = true;
            break;
        default:
            ok = false;
        }
        if (!ok) raise_error_1(ERR_INVALID_ARG, value);
        // A value is cleared once applied, so a later net_get_modes on the same block treats the
        // pair as a question and fills in the current setting.
        set_unset(value);
    }
}

// ---- interfaces ---------------------------------------------------------------------------------

Series* make_interface_objects() {
    std::vector<OsInterface> list;
    // Null means that the list could not be had, which callers turn into none; a missing prototype
    // object gives an empty block instead.
    if (!os_list_interfaces(&list)) return nullptr;
    Value* proto = standard_object_cell(STD_NET_INTERFACE);
    GcProtectScope protect;
    Series* block = make_block(nullptr, (uint32_t)list.size());
    protect_series(block);
    if (!is_type(proto, T_OBJECT)) return block;
    static const struct { const char* word; uint32_t bit; } flag_words[] = {
        {"broadcast", IFACE_BROADCAST}, {"multicast", IFACE_MULTICAST},
        {"loopback", IFACE_LOOPBACK}, {"point-to-point", IFACE_POINT_TO_POINT}};
    for (const OsInterface& i : list) {
        Frame* f = copy_frame(frm(val_object_frame(proto)), false);
        Value object;
        set_object_value(&object, f);
        // Slot 0 of the copied frame still refers to the prototype, so it is redirected to the new
        // object.
        if (is_type(frame_value(f, 0), T_OBJECT)) set_object_value(frame_value(f, 0), f);
        // Appended before its fields are filled: the protected block then keeps the object, and
        // the strings and blocks stored in it, reachable during later allocations.
        append_value(block, &object);
        auto field = [&](const char* name) -> Value* {
            int k = context_index_of_symbol(f, symbol_canon(intern_word(name)));
            // Fields are found by name, and one that the prototype lacks is skipped. Index 0 is
            // not accepted as a match.
            return k > 0 ? frame_value(f, (uint32_t)k) : nullptr;
        };
        auto set_optional_address = [&](const char* name, uint32_t address) {
            if (Value* v = field(name)) {
                // A zero address means that the interface has none, and shows as none rather than
                // 0.0.0.0.
                if (address) set_address_tuple(v, address); else set_none(v);
            }
        };
        if (Value* v = field("name")) set_string_value(v, i.name.data(), (uint32_t)i.name.size());
        if (Value* v = field("addr")) set_address_tuple(v, i.address);
        set_optional_address("netmask", i.netmask);
        set_optional_address("broadcast", i.broadcast);
        set_optional_address("dest-addr", i.destination);
        if (Value* v = field("flags")) {
            Series* words = make_block(nullptr, 4);
            set_series_value(v, T_BLOCK, words, 0);
            for (const auto& w : flag_words)
                if (i.flags & w.bit) append_word_to_block(words, intern_word(w.word));
        }
    }
    return block;
}

// connected?: true when the interfaces cannot be listed, false when every
// one is a loopback interface.
ZV_NATIVE(connectedq) {
    (void)args;
    (void)position;
    // Looks only at the kinds of interface present and sends nothing. An empty list also gives
    // false.
    std::vector<OsInterface> list;
    if (!os_list_interfaces(&list)) return TRUE_VALUE;
    for (const OsInterface& i : list)
        if (!(i.flags & IFACE_LOOPBACK)) return TRUE_VALUE;
    return FALSE_VALUE;
}
