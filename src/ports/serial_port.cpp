// The serial device: serial://portN/speed/bits/parity/stop ports over four
// slots. portN names the N-th entry of system/ports/serial: a word names a
// device under /dev (ttyS0), a file! any other path (a pseudo-terminal).
// After open, port-id holds the slot; received data wakes the wait loop
// through the slot's watched descriptor (message 0x700 + slot).
#include "ports/port.h"
#include "ports/file_port.h"
#include "ports/port_io.h"
#include "ports/wait.h"
#include "core/boot.h"
#include "core/error.h"
#include "core/scan.h"
#include "host/event_loop.h"
#include "host/os_serial.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// Slot numbers run from 0 to 3. The same number serves as the port-id of an open port, as the
// value of its wait node and as the offset within the serial messages.
constexpr int SERIAL_SLOT_COUNT = 4;

// A slot owns its descriptor from a successful open until close resets the entry. Only fd tells a
// free slot from a taken one, because queued can be 0 in both.
struct SerialSlot {
    int fd = -1;     // -1: the slot is free
    int queued = 0;  // bytes last seen queued
};
SerialSlot slots[SERIAL_SLOT_COUNT];

// ---- settings -------------------------------------------------------------------------------

bool word_is(const Value* v, const char* text) {
    // Canonical symbols are compared, so two spellings match when they share one canonical symbol.
    return is_any_word_type(val_type(v)) && val_word_canon(v) == symbol_canon(intern_word(text));
}

bool word_begins(const Value* v, const char* prefix) {
    if (!is_any_word_type(val_type(v))) return false;
    uint32_t sym = val_word_sym(v);
    // Symbols shorter than the prefix are rejected before the compare. Case is ignored, so PORT2
    // begins with port.
    size_t n = std::strlen(prefix);
    return symbol_length(sym) >= n && strncasecmp(symbol_text(sym), prefix, n) == 0;
}

// Literal defaults leave length at 0, while URL segments pass their own size.
void set_word_field(Value* port, int field, const char* text, uint32_t length = 0) {
    init_word_cell(port_field(port, field), intern_word(text, length));
}

bool begins_nocase(const std::string& s, const char* prefix) {
    size_t n = std::strlen(prefix);
    return s.size() >= n && strncasecmp(s.data(), prefix, n) == 0;
}

// The fields of a serial URL, then the defaults for the fields still none.
void parse_serial_url(Value* port, const Value* url) {
    std::string text(reinterpret_cast<const char*>(val_bytes_at(url)), val_length(url));
    // A zero byte inside the text would hide the rest of a segment from C string functions, so
    // such a URL is refused whole.
    if (text.find('\0') != std::string::npos) raise_error_1(ERR_INVALID_SPEC, url);
    size_t at = text.find(':');
    at = at == std::string::npos ? 0 : at + 1;
    while (at < text.size() && text[at] == '/') ++at;
    // Only these two fields are cleared. Speed, data bits, parity and stop bits keep what the port
    // already holds unless a segment sets them.
    set_none(port_field(port, PF_PORT_ID));
    set_none(port_field(port, PF_DEVICE));
    // Segments are told apart by their form, not their position, so they may come in any order,
    // and a later one overrides an earlier one for the same field.
    while (at < text.size()) {
        size_t end = text.find('/', at);
        if (end == std::string::npos) end = text.size();
        std::string segment = text.substr(at, end - at);
        // After the last segment this may lie one past the end of the text; the loop test still
        // ends the parse.
        at = end + 1;
        // Doubled or trailing slashes give empty segments, which count for nothing.
        if (segment.empty()) continue;
        Value n;
        const uint8_t* b = reinterpret_cast<const uint8_t*>(segment.data());
        // The scan has to use up the whole segment: 9600x is no number, falls through to the word
        // tests and is refused there.
        if (scan_integer(b, (uint32_t)segment.size(), &n) == b + segment.size() && is_type(&n, T_INTEGER)) {
            int32_t v = val_int(&n);
            // The value picks the field: 0 to 2 stop bits, 7 or 8 data bits, above 20 the speed.
            // Negatives, 3 to 6 and 9 to 20 fit no field and raise the error. A 0 passes here, but
            // check_settings refuses it as a stop bit count.
            int field = v >= 0 && v <= 2 ? PF_STOP_BITS : v == 7 || v == 8 ? PF_DATA_BITS : v > 20 ? PF_SPEED : -1;
            if (field < 0) raise_error_1(ERR_INVALID_SPEC, url);
            set_integer(port_field(port, field), v);
        } else if (begins_nocase(segment, "port")) {
            // The word keeps its number, because open_serial_port takes the digits from it later.
            set_word_field(port, PF_DEVICE, segment.c_str(), (uint32_t)segment.size());
        } else if (begins_nocase(segment, "none") || begins_nocase(segment, "odd") || begins_nocase(segment, "even")) {
            // A longer text such as evenly gets past the prefix test, but check_settings compares
            // the whole word and refuses it.
            set_word_field(port, PF_PARITY, segment.c_str(), (uint32_t)segment.size());
        } else {
            raise_error_1(ERR_INVALID_SPEC, url);
        }
    }
}

// Touches only fields that are none, so whatever was set earlier stays. It has to run before
// check_settings, which refuses none in these five fields.
void fill_defaults(Value* port) {
    if (is_none(port_field(port, PF_DEVICE))) set_word_field(port, PF_DEVICE, "port1");
    if (is_none(port_field(port, PF_SPEED))) set_integer(port_field(port, PF_SPEED), 9600);
    if (is_none(port_field(port, PF_DATA_BITS))) set_integer(port_field(port, PF_DATA_BITS), 8);
    if (is_none(port_field(port, PF_PARITY))) set_word_field(port, PF_PARITY, "none");
    if (is_none(port_field(port, PF_STOP_BITS))) set_integer(port_field(port, PF_STOP_BITS), 1);
}

// 505 with the first field that is not a setting.
void check_settings(Value* port) {
    // Only the prefix is tested here; the number behind it is parsed and checked against the
    // device list at open.
    const Value* device = port_field(port, PF_DEVICE);
    if (!word_begins(device, "port")) raise_error_1(ERR_INVALID_SPEC, device);
    const Value* speed = port_field(port, PF_SPEED);
    // Any integer passes. Whether the device takes the speed shows when the settings are applied.
    if (!is_type(speed, T_INTEGER)) raise_error_1(ERR_INVALID_SPEC, speed);
    const Value* bits = port_field(port, PF_DATA_BITS);
    if (!is_type(bits, T_INTEGER) || (val_int(bits) != 7 && val_int(bits) != 8)) raise_error_1(ERR_INVALID_SPEC, bits);
    const Value* parity = port_field(port, PF_PARITY);
    if (!word_is(parity, "none") && !word_is(parity, "odd") && !word_is(parity, "even")) raise_error_1(ERR_INVALID_SPEC, parity);
    const Value* stop = port_field(port, PF_STOP_BITS);
    if (!is_type(stop, T_INTEGER) || (val_int(stop) != 1 && val_int(stop) != 2)) raise_error_1(ERR_INVALID_SPEC, stop);
}

// Expects fields that have passed check_settings: the integers are read without a type test, and a
// parity word other than odd or even becomes n.
SerialSettings settings_of(Value* port) {
    SerialSettings s;
    s.speed = val_int(port_field(port, PF_SPEED));
    s.data_bits = val_int(port_field(port, PF_DATA_BITS));
    const Value* parity = port_field(port, PF_PARITY);
    s.parity = word_is(parity, "odd") ? 'o' : word_is(parity, "even") ? 'e' : 'n';
    s.stop_bits = val_int(port_field(port, PF_STOP_BITS)) == 1 ? 1 : 2;
    const Value* rts = port_field(port, PF_RTS_CTS);
    // None and false switch the flow control off; any other value switches it on.
    s.rts_cts = !(is_none(rts) || (is_type(rts, T_LOGIC) && !val_logic(rts)));
    return s;
}

// ---- slots ----------------------------------------------------------------------------------

// The open port's slot, or -1.
int slot_of(const Value* port) {
    // During open this field briefly holds the device entry instead of a number, hence the type
    // test. A number whose slot has been freed also answers -1.
    const Value* id = port_field(port, PF_PORT_ID);
    if (!is_type(id, T_INTEGER)) return -1;
    int slot = val_int(id);
    return slot >= 0 && slot < SERIAL_SLOT_COUNT && slots[slot].fd >= 0 ? slot : -1;
}

// The local path of a system/ports/serial entry, or "" for what names none.
std::string device_path(const Value* entry) {
    // The word ttyS0 becomes /dev/ttyS0. An entry that is neither word nor file gives the empty
    // path, which open_serial_port turns into a cannot-open error.
    if (is_any_word_type(val_type(entry))) {
        uint32_t sym = val_word_sym(entry);
        return "/dev/" + std::string(symbol_text(sym), symbol_length(sym));
    }
    if (is_type(entry, T_FILE)) return local_path_of(resolve_file_text(entry));
    return "";
}

// Resolves portN through the device list, finds the first free slot, opens the device and applies
// the settings. The slot is filled only after all of that succeeded, so a failed open never uses
// one up.
void open_serial_port(Value* port) {
    const Value* device = port_field(port, PF_DEVICE);
    if (!word_begins(device, "port")) raise_error_1(ERR_INVALID_SPEC, device);
    uint32_t sym = val_word_sym(device);
    // Steps over the four letters of port, which the prefix test above has ensured are there;
    // without that test the length could wrap below zero. For port2 one digit is left.
    const uint8_t* digits = reinterpret_cast<const uint8_t*>(symbol_text(sym)) + 4;
    uint32_t length = symbol_length(sym) - 4;
    Value n;
    // A bare port and a word with trailing text, such as port2a, are both refused: the scan must
    // stop exactly at the symbol's end.
    if (length == 0 || scan_integer(digits, length, &n) != digits + length || !is_type(&n, T_INTEGER))
        raise_error_1(ERR_INVALID_SPEC, device);
    const Value* list = frame_value(frm(val_object_frame(system_field(SYS_PORTS))), 5);
    // Entries count from 1, so port1 takes element 0. Zero, negative numbers and numbers past the
    // end of the list are refused.
    int32_t number = val_int(&n);
    if (!is_type(list, T_BLOCK) || number <= 0 || (uint32_t)number > val_length(list)) raise_error_1(ERR_INVALID_SPEC, device);
    *port_field(port, PF_PORT_ID) = val_block_at(list)[number - 1];
    set_port_flags(port, port_flags(port) | PORT_DIRECT);
    set_port_state_int(port, PS_TAIL, 0);

    // Most errors from here on carry the list entry that portN stands for; refused settings carry
    // the device word instead.
    const Value* id = port_field(port, PF_PORT_ID);
    int slot = 0;
    while (slot < SERIAL_SLOT_COUNT && slots[slot].fd >= 0) ++slot;
    if (slot == SERIAL_SLOT_COUNT) raise_error_1(ERR_CANNOT_OPEN, id);
    std::string path = device_path(id);
    int fd = path.empty() ? -1 : serial_open_device(path.c_str());
    if (fd < 0) raise_error_1(ERR_CANNOT_OPEN, id);
    // The descriptor is in no slot yet, so it has to be closed before the error leaves this
    // function, or nothing could close it later.
    if (!serial_apply_settings(fd, settings_of(port))) {
        serial_close_device(fd);
        raise_error_1(ERR_CANNOT_OPEN, port_field(port, PF_DEVICE));
    }
    // From here on the slot owns the descriptor, and the number stored next is how slot_of finds
    // it.
    slots[slot] = SerialSlot{fd, 0};
    set_integer(port_field(port, PF_PORT_ID), slot);
}

void close_serial_port(Value* port) {
    // Closing a port that has no open slot does nothing.
    int slot = slot_of(port);
    if (slot < 0) return;
    // Unwatched while still open: once closed, the same descriptor number can be given to another
    // file.
    unwatch_descriptor(slots[slot].fd);
    serial_close_device(slots[slot].fd);
    // Puts fd back to -1, which frees the slot and makes a wait that still holds its number report
    // ready.
    slots[slot] = SerialSlot{};
}

// ---- waiting --------------------------------------------------------------------------------

bool serial_node_ready(WaitNode* node) {
    // The node carries the slot number rather than the descriptor, so a close during the wait is
    // noticed here.
    int slot = node->value;
    if (slot < 0 || slot >= SERIAL_SLOT_COUNT || slots[slot].fd < 0) return true;  // closed meanwhile
    // A negative count, the sign of a hung-up device, also ends the wait, and read_serial_port
    // then answers 0 instead of waiting on.
    return serial_bytes_queued(slots[slot].fd) != 0;
}

// The slot's descriptor is watched only while a wait holds its node: data
// left unread must not wake every other wait.
void arm_serial_node(WaitNode* node, bool arm) {
    int slot = node->value;
    // A slot closed during the wait needs no disarming, since close_serial_port has already
    // unwatched its descriptor.
    if (slot < 0 || slot >= SERIAL_SLOT_COUNT || slots[slot].fd < 0) return;
    if (arm) watch_descriptor(slots[slot].fd, HOST_READABLE, MSG_SERIAL_BASE + (uint32_t)slot);
    else unwatch_descriptor(slots[slot].fd);
}

// Used by both the blocking read and the wait hook, so the two share one test for readiness.
void make_serial_node(WaitNode* node, int slot) {
    node->kind = WAIT_SERIAL;
    node->value = slot;
    node->ready_test = serial_node_ready;
    node->arm = arm_serial_node;
}

// Seconds of port/timeout as milliseconds when above 0, else -1 (no limit).
int read_timeout_ms(const Value* port) {
    const Value* t = port_field(port, PF_TIMEOUT);
    if (!is_type(t, T_INTEGER) || val_int(t) <= 0) return -1;
    // The product is formed in 64 bits: 3000000 seconds would be 3000000000 ms, more than an int
    // holds, and is cut to 2147483647.
    return (int)std::min<int64_t>((int64_t)val_int(t) * 1000, 0x7FFFFFFF);
}

// Waits until the slot has data: 518 when the time-out passes first, the
// escape halts to the prompt.
void wait_for_serial_data(const Value* port, int slot) {
    WaitList list = {nullptr, nullptr};
    WaitNode* node = wait_node_alloc();
    make_serial_node(node, slot);
    wait_list_append(&list, node);
    WaitNode* escape = wait_node_alloc();
    escape->kind = WAIT_ESCAPE;
    wait_list_append(&list, escape);
    int timeout = read_timeout_ms(port);
    // Without a limit no timer joins the list, and only data, a closed slot or the escape key ends
    // the wait.
    if (timeout > 0) {
        WaitNode* timer = wait_node_alloc();
        wait_node_set_timer(timer, timeout);
        wait_list_append(&list, timer);
    }
    int ready;
    try {
        ready = wait_for_events(&list);
    } catch (...) {
        wait_list_free_all(&list);
        throw;
    }
    // Read before the list is freed, because the escape node goes with it.
    bool escaped = escape->flags & WAIT_READY;
    wait_list_free_all(&list);
    // Handled before the time-out test, so an interrupt is not reported as error 518.
    if (escaped) halt_on_console_interrupt();
    if (!ready) raise_error_0(ERR_SERIAL_TIMEOUT);
}

Value* answer_integer(int n) {
    set_integer(RESULT_VALUE, n);
    return RESULT_VALUE;
}

// read (67): at most state/num bytes after the buffer's tail.
Value* read_serial_port(Value* port) {
    int slot = slot_of(port);
    Value* buffer = port + 1;
    // The answer -1 stands for a port that is not open or a buffer that is neither string nor
    // binary.
    if (slot < 0 || !(is_string_type(val_type(buffer)) || is_type(buffer, T_BINARY))) return answer_integer(-1);
    int fd = slots[slot].fd;
    // The queue is asked again after each wait, so a wake-up without data only leads to another
    // wait, with the time-out starting afresh.
    for (;;) {
        int queued = serial_bytes_queued(fd);
        slots[slot].queued = queued < 0 ? 0 : queued;
        if (queued < 0) return answer_integer(0);  // the device hung up: nothing more
        if (queued > 0) break;
        // A port that must not wait gets -4, which differs from the 0 of a hung-up device.
        if (port_flags(port) & PORT_NO_WAIT) return answer_integer(-4);
        wait_for_serial_data(port, slot);
    }
    int32_t num = port_state_int(port, PS_NUM);
    // With 10 bytes queued and num 4 this asks for 4; with num 20 it asks for 10. A num of 0 or
    // less means the default buffer size as the limit.
    int want = std::min(slots[slot].queued, num > 0 ? num : PORT_DEFAULT_BUFFER_SIZE);
    Series* s = val_series(buffer);
    ensure_series_room(s, (uint64_t)want);
    // The address is worked out after room was made, because growing a series can move its bytes.
    int n = serial_read_bytes(fd, ser_bytes(s) + s->tail, want);
    slots[slot].queued -= n;
    if (n > 0) {
        s->tail += (uint32_t)n;
        ser_bytes(s)[s->tail] = 0;
    }
    return answer_integer(n);
}

// write (68): state/num bytes from the index; 0 when the device refused.
Value* write_serial_port(Value* port) {
    int slot = slot_of(port);
    const Value* data = port + 1;
    if (slot < 0 || !(is_string_type(val_type(data)) || is_type(data, T_BINARY))) return answer_integer(0);
    int32_t num = port_state_int(port, PS_NUM);
    // A negative num counts as 0, and a num past the data is cut: 100 with 12 bytes left writes
    // 12.
    uint32_t length = std::min<uint32_t>(num < 0 ? 0 : (uint32_t)num, val_length(data));
    int timeout = read_timeout_ms(port);
    // Without port/timeout a write is limited to 10000 ms, whereas a read then waits without
    // limit.
    bool ok = serial_write_bytes(slots[slot].fd, val_bytes_at(data), length, timeout > 0 ? timeout : 10000);
    // An empty write that succeeds answers 1, since 0 is reserved for a refusal.
    return answer_integer(ok ? (int)std::max<uint32_t>(length, 1) : 0);
}

}  // namespace

Value* serial_device(Value* frame, int action) {
    switch (action) {
    case A_INIT:
        // Only a URL is parsed; with any other spec the fields are taken as they stand in the
        // port.
        if (is_type(frame + 1, T_URL)) parse_serial_url(frame, frame + 1);
        fill_defaults(frame);
        check_settings(frame);
        *RESULT_VALUE = frame[0];
        return RESULT_VALUE;
    case A_OPEN:
        open_serial_port(frame);
        return UNSET_VALUE;
    case A_READ: return read_serial_port(frame);
    case A_WRITE: return write_serial_port(frame);
    case A_UPDATE: {
        // The check runs for a closed port too. Only an open one gets the settings applied at
        // once; otherwise they count at the next open.
        check_settings(frame);
        int slot = slot_of(frame);
        if (slot >= 0 && !serial_apply_settings(slots[slot].fd, settings_of(frame)))
            raise_error_1(ERR_CANNOT_OPEN, port_field(frame, PF_DEVICE));
        return UNSET_VALUE;
    }
    case A_CLOSE:
        close_serial_port(frame);
        return UNSET_VALUE;
    case A_AWAKE: return NONE_VALUE;
    default: raise_bad_port_action(action);
    }
}

int serial_wait_hook(WaitNode* node, Value* port) {
    int slot = slot_of(port);
    // A port without an open slot gets a node of kind WAIT_NONE with no serial test, still
    // reported as filled.
    if (slot < 0) {
        node->kind = WAIT_NONE;
        return WAIT_NODE_FILLED;
    }
    make_serial_node(node, slot);
    return WAIT_NODE_FILLED;
}

// system/ports/serial: the serial devices this machine has.
void init_serial_port_list() {
    // Until it is stored in system/ports the new list is known only to this function, so a
    // collection in between could free it.
    GcDisableScope no_collection;
    std::vector<std::string> names = serial_device_names();
    Series* list = make_block(nullptr, (uint32_t)names.size() + 1);
    // The order of the names decides the numbering: the first becomes port1.
    for (const std::string& name : names) {
        Value w;
        init_word_cell(&w, intern_word(name.c_str(), (uint32_t)name.size()));
        append_value(list, &w);
    }
    set_series_value(frame_value(frm(val_object_frame(system_field(SYS_PORTS))), 5), T_BLOCK, list, 0);
}

// Slots still open (for the tests).
int serial_slots_in_use() {
    int n = 0;
    for (const SerialSlot& s : slots) n += s.fd >= 0;
    return n;
}
