// The port! action handler. Every action on a port comes here with an action
// frame whose first cell is the port; by the port's flags it is answered from
// the port's position, run as a series action on the buffered data, turned
// into device reads and writes, or handed to the device. The dispatcher owns
// the open-state check, open and close with their write-back, and the
// get-modes and set-modes protocol.
// Ports are direct (0x80000), seek (0x80000000), pass-thru (0x400000: the
// device does the series actions) or, when none of these, buffered.
#include "ports/port_io.h"
#include "core/error.h"
#include "core/mold.h"

#include <algorithm>
#include <cmath>

// Actions and natives handled by the same code below keep these slots alike.
ZV_SAME_SLOT(find_args, select_args, range);
// insert_into_port serves both insert and change and reads their value and range through
// insert_args alone, so a slot that moved in change_args would make change read the wrong cell.
ZV_SAME_SLOT(insert_args, change_args, range);
ZV_SAME_SLOT(insert_args, change_args, value);

namespace {

// ---- frame and state helpers ---------------------------------------------------------------

bool refined(const Value* v) { return is_type(v, T_LOGIC) && val_logic(v); }

bool is_direct(uint32_t flags) { return flags & PORT_DIRECT; }
bool is_seek(uint32_t flags) { return flags & PORT_SEEK; }
bool is_pass_thru(uint32_t flags) { return flags & PORT_PASS_THRU; }
// Buffered is the absence of the three mode bits, so a port whose flags name no mode gets the
// buffer treatment.
bool is_buffered(uint32_t flags) { return !(flags & (PORT_DIRECT | PORT_SEEK | PORT_PASS_THRU)); }

int64_t port_index(const Value* port) { return val_port_index(port); }
// A negative stored tail counts as 0. The 64-bit result lets callers add offsets to it without
// overflowing 32 bits.
int64_t port_tail(const Value* port) { return std::max(port_state_int(port, PS_TAIL), 0); }

// Moves the port by changing the index in the cell it is given, and returns that same cell. The
// index is held within 0 to 0x7FFFFFFF but not within the tail; callers that need that go through
// clamp_index first.
Value* port_at(Value* port, int64_t index) {
    if (index < 0) index = 0;
    if (index > 0x7FFFFFFF) index = 0x7FFFFFFF;
    set_val_port_index(port, (uint32_t)index);
    return port;
}

int64_t clamp_index(int64_t i, int64_t tail) { return i < 0 ? 0 : i > tail ? tail : i; }

// 2.9 gives 2 and -2.9 gives -2; NaN gives 0. The limit of 4e18 lies inside the int64_t range, so
// the cast is defined and a port index can still be added to the result without overflow.
int64_t truncated(double d) {
    if (std::isnan(d)) return 0;
    d = std::trunc(d);
    return d > 4e18 ? (int64_t)4e18 : d < -4e18 ? (int64_t)-4e18 : (int64_t)d;
}

// An offset argument: integer, decimal truncated, or logic.
int64_t number_argument(const Value* v, int64_t if_true, int64_t if_false) {
    // The caller chooses what logic means: pick and at pass 1 and 2, so true is the first element
    // and false the second, while skip passes 0 and 1, so true stays in place.
    switch (val_type(v)) {
    case T_INTEGER: return val_int(v);
    case T_DECIMAL: return truncated(val_decimal(v));
    case T_LOGIC: return val_logic(v) ? if_true : if_false;
    default: raise_error_1(ERR_INVALID_ARG, v);
    }
}

Value word_value(const char* text, uint8_t type = T_WORD) {
    Value w;
    init_word_cell(&w, intern_word(text), type);
    return w;
}

// Only adds bits; the port's other flags stay as they are.
void add_flags(const Value* port, uint32_t bits) { set_port_flags(port, port_flags(port) | bits); }

// The buffered data, made empty when something else stands there.
Value buffer_at(const Value* port, int64_t index) {
    // An image is a series type too, but it cannot serve as a port buffer, so it is replaced like
    // a non-series. The fresh string is stored in the port state, so later calls work on the same
    // buffer.
    Value* cell = port_state_field(port, PS_IN_BUFFER);
    if (!is_series_type(val_type(cell)) || val_type(cell) == T_IMAGE) {
        Value fresh;
        set_string_value(&fresh, "", 0);
        *port_state_field(port, PS_IN_BUFFER) = fresh;
        cell = port_state_field(port, PS_IN_BUFFER);
    }
    // The copy shares the series with the stored cell but has its own index. Moving it leaves the
    // port state alone, while inserts and removes made through it reach the real buffer. An index
    // beyond the data lands on the tail.
    Value b = *cell;
    set_val_index(&b, (uint32_t)clamp_index(index, val_tail(&b)));
    return b;
}

// A series action on the buffer: the frame's cells with the port replaced by
// the buffer at the port's position, and a /part range that is this same port
// taken as a position in the buffer.
Value* buffer_series_action(Value* frame, int action, int range_slot) {
    // One cell more than the frame, for the end marker.
    Value cells[PORT_FRAME_CELLS + 1];
    for (int i = 0; i < PORT_FRAME_CELLS; ++i) cells[i] = frame[i];
    set_end(cells + PORT_FRAME_CELLS);
    cells[0] = buffer_at(frame, port_index(frame));
    // With both cells naming positions in one series, the series action can measure the distance
    // itself. A numeric range stays untouched.
    if (range_slot > 0 && same_port(cells + range_slot, frame))
        cells[range_slot] = buffer_at(frame, val_port_index(cells + range_slot));
    GcProtectScope protect;
    push_gc_protect(cells);
    // The answer may be a cell of this local frame: copy it out.
    *RESULT_VALUE = *type_slots[val_type(cells)].actions(cells, action);
    return RESULT_VALUE;
}

// The /part count against the port as a series: a number, or this same port
// at another position. A negative count moves the port back.
int64_t part_count(Value* port, const Value* range) {
    // Besides counting, this may move the port, so callers must read the port's index after the
    // call, not before. The result is never negative.
    int64_t n;
    if (is_number_type(val_type(range))) n = is_type(range, T_INTEGER) ? val_int(range) : truncated(val_decimal(range));
    else if (same_port(range, port)) n = (int64_t)val_port_index(range) - port_index(port);
    else raise_error_1(ERR_INVALID_PART, range);
    // At index 5 a count of -2 moves the port to 3 and answers 2. At index 1 a count of -3 stops
    // at the head, so the port moves to 0 and the answer is 1.
    if (n < 0) {
        int64_t from = std::max<int64_t>(0, port_index(port) + n);
        n = port_index(port) - from;
        port_at(port, from);
    }
    return n;
}

// Tells the device layer how many elements are meant and where they start. Both are capped to fit
// the 32-bit state fields.
void set_device_position(const Value* port, int64_t num, int64_t index) {
    set_port_state_int(port, PS_NUM, (int32_t)std::min<int64_t>(num, 0x7FFFFFFF));
    set_port_state_int(port, PS_INDEX, (int32_t)std::min<int64_t>(index, 0x7FFFFFFF));
}

// ---- the open-state check ----------------------------------------------------------------------

bool needs_open_port(int action) {
    // The listed actions must work on a port that is closed or not opened yet. Everything else,
    // even moves such as head and next, falls to the default and needs an open port.
    switch (action) {
    case A_PATH: case A_INIT: case A_OPEN: case A_CLOSE: case A_QUERY: case A_AWAKE:
    case A_GET_MODES: case A_SET_MODES:
        return false;
    default:
        return true;
    }
}

[[noreturn]] void raise_not_open(const Value* port) {
    GcProtectScope protect;
    Series* text = make_string(nullptr, 0);
    // The text is held only by this local pointer while molding the port id makes another series,
    // so it has to be protected from the collector.
    protect_series(text);
    const Value* scheme = port_field(port, PF_SCHEME);
    if (is_any_word_type(val_type(scheme))) append_c_string(text, symbol_text(val_word_sym(scheme)));
    append_c_string(text, "://");
    const Value* host = port_field(port, PF_HOST);
    const Value* target = port_field(port, PF_TARGET);
    // The host wins over the target; when neither is a string, nothing follows the slashes.
    const Value* where = is_string_type(val_type(host)) ? host : is_string_type(val_type(target)) ? target : nullptr;
    if (where) append_series_units(text, val_bytes_at(where), val_length(where));
    const Value* id = port_field(port, PF_PORT_ID);
    if (is_type(id, T_INTEGER)) {
        append_c_string(text, ":");
        Series* m = mold_to_string(id, false, false, 0);
        append_series_units(text, ser_bytes(m), m->tail);
    }
    Value first, description;
    set_string_value(&first, "port", 4);
    push_gc_protect(&first);
    set_series_value(&description, T_STRING, text, 0);
    raise_error_2(ERR_NOT_OPEN, &first, &description);
}

// ---- element fetch ---------------------------------------------------------------------------

Value* fetch_element(Value* frame, int64_t position, bool must_exist) {
    // Set before the mode is looked at, because a pass-thru device learns from these two fields
    // which element is wanted.
    set_device_position(frame, 1, position);
    uint32_t flags = port_flags(frame);
    Value result;
    if (is_pass_thru(flags)) {
        result = *call_port_device(frame, A_PICK);
    } else if (is_direct(flags) || is_seek(flags)) {
        result = *read_port_data(frame, 1, READ_FOR_PICK);
    } else {
        Value cells[2];
        // buffer_at clamps the position, so one past the data ends up at the tail. The test below
        // then turns it into none before the series' own first action is asked for an element that
        // is not there.
        cells[0] = buffer_at(frame, position);
        set_end(cells + 1);
        if (val_index(cells) >= val_tail(cells)) set_none(&result);
        else result = *type_slots[val_type(cells)].actions(cells, A_FIRST);
    }
    // This is where pick and the ordinals differ: pick passes false and answers none, first to
    // tenth and last pass true and raise.
    if (must_exist && is_none(&result)) raise_error_0(ERR_PAST_END);
    *RESULT_VALUE = result;
    return RESULT_VALUE;
}

// Turns a one-based argument into a zero-based position and answers none, not an error, for
// whatever cannot be reached.
Value* pick_port(Value* frame, const Value* index_arg) {
    int64_t n = number_argument(index_arg, 1, 2);
    if (n == 0) return NONE_VALUE;
    // There is no element 0, so negative numbers count back from the position itself: at index 4,
    // pick 1 reads position 4 and pick -1 reads position 3.
    int64_t position = n > 0 ? port_index(frame) + n - 1 : port_index(frame) + n;
    uint32_t flags = port_flags(frame);
    int64_t tail = port_tail(frame);
    // A direct port may read exactly at its tail: with index and tail both 0, pick 1 gives
    // position 0 and goes on to the device, while pick 2 gives 1 and answers none. A port without
    // PORT_READ answers none as well.
    if (position < 0 || position > tail || (position == tail && !is_direct(flags)) || !(flags & PORT_READ))
        return NONE_VALUE;
    return fetch_element(frame, position, false);
}

Value* ordinal_of_port(Value* frame, int action) {
    uint32_t flags = port_flags(frame);
    int64_t tail = port_tail(frame);
    int64_t position;
    if (action == A_LAST) {
        // A direct port has no known end to count from, so last fetches the element at the current
        // position.
        if (is_direct(flags)) return fetch_element(frame, port_index(frame), true);
        if (tail == 0) raise_error_0(ERR_PAST_END);
        position = tail - 1;
    } else {
        // Relies on A_FIRST to A_TENTH being consecutive action numbers: third is A_FIRST + 2 and
        // so reads index + 2.
        position = port_index(frame) + (action - A_FIRST);
        if (position > tail || (position == tail && !is_direct(flags))) raise_error_0(ERR_PAST_END);
    }
    return fetch_element(frame, position, true);
}

// ---- series actions ----------------------------------------------------------------------------

Value* copy_port(Value* frame) {
    // Buffered elements are plain units with nothing nested, and no mode supports /deep, so it is
    // refused up front with the word itself in the error.
    if (refined(frame + copy_args::deep)) {
        Value deep = word_value("deep");
        raise_error_1(ERR_INVALID_PATH, &deep);
    }
    // -1 stands for no /part, which cannot clash with a real count because part_count never goes
    // below 0. This must come before the index is read below, since a negative range moves the
    // port.
    int64_t count = refined(frame + copy_args::part) ? part_count(frame, frame + copy_args::range) : -1;
    uint32_t flags = port_flags(frame);
    int64_t index = port_index(frame), tail = port_tail(frame);
    if (is_pass_thru(flags)) {
        set_device_position(frame, count < 0 ? std::max<int64_t>(tail - index, 0) : count, index);
        return call_port_device(frame, A_COPY);
    }
    if (is_buffered(flags)) {
        // Standing exactly at the tail is allowed and gives an empty copy; only a position beyond
        // it raises.
        if (index > tail) raise_error_0(ERR_PAST_END);
        // A small frame for the series copy: the buffer in place of the port and, unless a count
        // was given, no refinements.
        Value cells[copy_args::deep + 2];
        cells[copy_args::value] = buffer_at(frame, index);
        set_none(cells + copy_args::part);
        set_none(cells + copy_args::range);
        set_none(cells + copy_args::deep);
        set_end(cells + copy_args::deep + 1);
        // A count of 0 still sets /part; otherwise copying nothing would turn into copying
        // everything.
        if (count >= 0) {
            set_logic(cells + copy_args::part, true);
            set_integer(cells + copy_args::range, (int32_t)std::min<int64_t>(count, 0x7FFFFFFF));
        }
        GcProtectScope protect;
        push_gc_protect(cells);
        *RESULT_VALUE = *type_slots[val_type(cells)].actions(cells, A_COPY);
        return RESULT_VALUE;
    }
    if (is_seek(flags)) {
        // Without /part a seek port copies the rest: index 30 and tail 100 ask for 70. A position
        // past the tail asks for 0, not a negative number.
        int64_t n = count < 0 ? std::max<int64_t>(tail - index, 0) : count;
        set_device_position(frame, n, index);
        return read_port_data(frame, n, READ_FOR_COPY);
    }
    // Data from a direct port comes in sequence, so no position other than 0 can be served. A
    // missing /part reaches read_port_data as -1.
    if (index != 0) raise_error_0(ERR_PAST_END);
    return read_port_data(frame, count, READ_FOR_COPY);
}

Value* insert_into_port(Value* frame, int action) {
    uint32_t flags = port_flags(frame);
    int64_t index = port_index(frame);
    // Set for every mode, because both the pass-thru device and the seek write take their position
    // from the port state.
    set_port_state_int(frame, PS_INDEX, (int32_t)std::min<int64_t>(index, 0x7FFFFFFF));
    if (is_pass_thru(flags)) return call_port_device(frame, action);
    GcProtectScope protect;
    if (is_seek(flags)) {
        // Writing at a position overwrites and cannot push later data along, so insert is accepted
        // only at the tail, where it appends. With tail 10 and index 4, insert raises while change
        // overwrites from 4.
        if (action == A_INSERT && index < port_tail(frame)) raise_error_0(ERR_PAST_END);
        const Value* value = frame + insert_args::value;
        Value data = *value;
        // The device takes text, so a value that is not a string is formed into one first. It is a
        // new series, hence the protection below.
        if (!is_string_type(val_type(&data))) set_series_value(&data, T_STRING, form_value(value, nullptr), 0);
        push_gc_protect(&data);
        set_port_state_int(frame, PS_NUM, (int32_t)val_length(&data));
        Value* r = run_device_action(frame, A_WRITE, &data);
        // An integer answer is the number of units written, with -1 for failure. A device that
        // answers something else is taken to have written everything.
        int32_t n = is_type(r, T_INTEGER) ? val_int(r) : (int32_t)val_length(&data);
        if (n == -1) {
            Value target = *port_field(frame, PF_TARGET);
            raise_error_1(ERR_WRITE_ERROR, &target);
        }
        // The port ends up just after the written data: index 4 and 3 units give 7. The lower
        // bound of 0 keeps other negative answers from moving it back.
        return port_at(frame, index + std::max(n, 0));
    }
    if (is_direct(flags)) {
        // In lines mode the value goes to write_port_value as it is, not joined into one string,
        // so that the lines of a block can still be told apart there.
        if (flags & PORT_LINES) {
            write_port_value(frame, frame + insert_args::value);
            return frame;
        }
        // Otherwise the same action runs on an empty string in the port's place. The string action
        // thus works out the refinements, and its outcome is written in one go.
        Value cells[PORT_FRAME_CELLS + 1];
        for (int i = 0; i < PORT_FRAME_CELLS; ++i) cells[i] = frame[i];
        set_end(cells + PORT_FRAME_CELLS);
        Value text;
        set_string_value(&text, "", 0);
        push_gc_protect(&text);
        // This cell and text share one series, so what the action inserts shows up in text, which
        // is why the action's own result can be ignored.
        cells[0] = text;
        // The string standing in for the port has no positions in common with it, so the port
        // cannot serve as a range here.
        if (same_port(cells + insert_args::range, frame)) raise_error_1(ERR_INVALID_PART, cells + insert_args::range);
        type_slots[T_STRING].actions(cells, action);
        write_port_value(frame, &text);
        return frame;
    }
    // Marks the buffer for write-back by update or close. It is set before the action runs, so an
    // action that raises midway cannot leave a changed buffer unmarked.
    add_flags(frame, PORT_PENDING);
    Value* r = buffer_series_action(frame, action, insert_args::range);
    // The series action answers the position after the inserted data, and the port takes over that
    // index. The stored tail is then refreshed, since the buffer's length may have changed.
    int64_t after = is_series_type(val_type(r)) ? val_index(r) : index;
    set_port_state_int(frame, PS_TAIL, (int32_t)val_tail(port_state_field(frame, PS_IN_BUFFER)));
    return port_at(frame, after);
}

Value* remove_from_port(Value* frame, int action) {
    uint32_t flags = port_flags(frame);
    // These ports have no buffer to empty, or their device has asked to do it. This comes before
    // the refusal below, which would otherwise reject clear on a seek port.
    if (action == A_CLEAR && (is_seek(flags) || (flags & PORT_DEVICE_CLEAR))) return call_port_device(frame, A_CLEAR);
    if (is_direct(flags) || is_seek(flags)) raise_bad_port_action(action);
    int64_t count;
    // Clear is a remove of everything from the position to the tail; remove without /part takes
    // one element.
    if (action == A_CLEAR) count = port_tail(frame) - port_index(frame);
    else count = refined(frame + remove_args::part) ? part_count(frame, frame + remove_args::range) : 1;
    // Read only now, because part_count may just have moved the port back.
    int64_t index = port_index(frame), tail = port_tail(frame);
    // At the tail, or with a count of 0, the port comes back unchanged and is not marked pending,
    // so close has nothing to write.
    if (index < tail && count > 0) {
        // With tail 10 and index 8, a count of 5 becomes 2.
        count = std::min(count, tail - index);
        set_device_position(frame, count, index);
        if (is_pass_thru(flags)) {
            call_port_device(frame, A_REMOVE);
        } else {
            add_flags(frame, PORT_PENDING);
            Value buffer = buffer_at(frame, index);
            remove_series_units(val_series(&buffer), val_index(&buffer), count);
            set_port_state_int(frame, PS_TAIL, (int32_t)val_tail(&buffer));
        }
    }
    return frame;
}

Value* find_in_port(Value* frame, int action) {
    uint32_t flags = port_flags(frame);
    if (is_pass_thru(flags)) return call_port_device(frame, action);
    if (is_direct(flags) || is_seek(flags)) raise_bad_port_action(action);
    Value* r = buffer_series_action(frame, action, find_args::range);
    // A position found in the buffer answers the port at that position.
    Value buffer = buffer_at(frame, 0);
    // Only find answers a position. The series handles are compared to be sure it lies in this
    // buffer; none, and the values select answers, go back as they are.
    if (is_series_type(val_type(r)) && val_series_handle(r) == val_series_handle(&buffer) && action == A_FIND)
        return port_at(frame, val_index(r));
    return r;
}

// ---- open, close, update, awake ------------------------------------------------------------------

Value* open_port(Value* frame) {
    if (port_flags(frame) & PORT_OPEN) {
        Value target = *port_field(frame, PF_TARGET);
        raise_error_1(ERR_ALREADY_OPEN, &target);
    }
    // The device opens first. If it raises, the port is neither marked open nor put on the list of
    // open ports.
    call_port_device(frame, A_OPEN);
    // Newline is the default line terminator. It is filled in after the device has opened, so a
    // terminator the device has put there is kept.
    if (!is_string_type(val_type(port_state_field(frame, PS_WITH))))
        set_string_value(port_state_field(frame, PS_WITH), "\n", 1);
    // Read after the device's open, so that mode bits it has set decide whether the port is
    // buffered.
    uint32_t flags = port_flags(frame);
    set_port_flags(frame, (flags & ~(PORT_CLOSED | PORT_OPEN)) | PORT_OPEN);
    add_open_port(frame);
    // A buffered port loads its data now, and the series actions then work in memory. The port is
    // already marked open when the reading starts.
    if (is_buffered(flags)) read_port_all(frame);
    return frame;
}

// Writes the whole buffer back after truncating what the device holds.
void write_back(Value* frame, bool catch_truncate) {
    // Truncation has to come first: if the buffer has shrunk, writing alone would leave the end of
    // the old data behind it.
    if (catch_truncate) try_port_action(frame, A_TRUNCATE);
    else do_port_action(frame, A_TRUNCATE);
    Value* cell = port_state_field(frame, PS_IN_BUFFER);
    if (!is_series_type(val_type(cell))) return;
    // A copy at index 0 makes the whole buffer go out, wherever the port or the stored cell
    // stands.
    Value buffer = *cell;
    set_val_index(&buffer, 0);
    GcProtectScope protect;
    push_gc_protect(&buffer);
    write_port_value(frame, &buffer);
}

Value* close_port(Value* frame) {
    // Closing twice is no error; it only makes sure that the port is off the list of open ports.
    if (port_flags(frame) & PORT_CLOSED) {
        remove_open_port(frame);
        return UNSET_VALUE;
    }
    // A failing write-back still closes the port; its error comes after.
    Value failure;
    // None means that the write-back went well; the test for an error value at the end relies on
    // it.
    set_none(&failure);
    uint32_t flags = port_flags(frame);
    if (is_buffered(flags) && (flags & PORT_PENDING)) {
        CatchFrame catcher;
        try {
            write_back(frame, true);
        } catch (const RaisedError&) {
            catcher.restore();
            // Copied at once, because the device close that follows may run code that raises
            // errors of its own.
            failure = *thrown_error;
        }
    }
    GcProtectScope protect;
    push_gc_protect(&failure);
    call_port_device(frame, A_CLOSE);
    // Replaces all flags instead of clearing one bit, so the mode and pending bits vanish with the
    // open state.
    set_port_flags(frame, PORT_CLOSED);
    remove_open_port(frame);
    // Unsetting the buffers lets the collector reclaim the data even while the program still holds
    // the port.
    set_unset(port_state_field(frame, PS_IN_BUFFER));
    set_unset(port_state_field(frame, PS_OUT_BUFFER));
    // Thrown last, when the port is already fully closed, so a caller that catches it is not left
    // with a half-open port.
    if (is_type(&failure, T_ERROR)) throw_error_value(&failure);
    return UNSET_VALUE;
}

// Ports without a buffer leave update to the device. A buffered port writes only when changes are
// pending, so an update with nothing to do does not touch the device.
Value* update_port(Value* frame) {
    uint32_t flags = port_flags(frame);
    if (!is_buffered(flags)) {
        call_port_device(frame, A_UPDATE);
    } else if (flags & PORT_PENDING) {
        write_back(frame, false);
    }
    return UNSET_VALUE;
}

Value* awake_port(Value* frame) {
    // The device is asked first; when it answers none, the port's own awake field decides.
    const DeviceEntry* device = port_device(frame);
    bool object = device == device_at(DEVICE_OBJECT);
    Value r = *device->handler(frame, A_AWAKE);
    // The object device has already run the port's awake field.
    if (is_none(&r) && !object) return call_port_awake(frame);
    *RESULT_VALUE = r;
    return RESULT_VALUE;
}

// ---- get-modes and set-modes ---------------------------------------------------------------------

struct ModeRow {
    const char* word;
    // True sets the first bits and clears the second; false does the reverse, clearing the first
    // and setting the second. So lines off switches binary on.
    uint32_t sets, clears;
    // Where this is false, get-modes can report the mode but set-modes raises.
    bool settable;
};
// The modes answered from the port's flags. A word without a row here is left to the device, apart
// from port-modes, which get_modes answers with the words of this table.
const ModeRow mode_table[] = {
    {"read", PORT_READ, 0, false},
    {"write", PORT_WRITE, 0, false},
    {"binary", PORT_BINARY, 0, true},
    {"lines", PORT_LINES, PORT_BINARY, true},
    {"no-wait", PORT_NO_WAIT, 0, true},
    {"direct", PORT_DIRECT, 0, false},
};

const ModeRow* find_mode(const Value* word) {
    uint32_t canon = val_word_canon(word);
    for (const ModeRow& row : mode_table)
        if (symbol_canon(intern_word(row.word)) == canon) return &row;
    return nullptr;
}

bool is_port_modes_word(const Value* word) { return val_word_canon(word) == symbol_canon(intern_word("port-modes")); }

// Accepts a word, a block of words or a block of set-word and value pairs. All become one block of
// pairs whose values are filled in from the flags and then by the device.
Value* get_modes(Value* frame) {
    Value modes = frame[get_modes_args::modes];
    bool single = is_any_word_type(val_type(&modes));
    if (!single && !is_block_type(val_type(&modes))) raise_error_1(ERR_INVALID_ARG, &modes);
    GcProtectScope protect;
    push_gc_protect(&modes);
    Series* pairs = make_block(nullptr, 8);
    protect_series(pairs);
    // The value starts out unset, which marks the mode as not answered yet.
    auto add_pair = [&](const Value* word) {
        if (!is_any_word_type(val_type(word))) raise_error_1(ERR_INVALID_ARG, word);
        Value key;
        init_word_cell(&key, val_word_sym(word), T_SET_WORD);
        append_value(pairs, &key);
        set_unset(append_none_cell(pairs));
    };
    if (single) {
        add_pair(&modes);
    } else {
        const Value* first = val_block_at(&modes);
        // A leading set-word means pairs, and every second cell is then skipped: [lines: true
        // binary: false] asks for lines and binary. The answer of an earlier get-modes can
        // therefore be passed in again.
        bool as_pairs = !is_end(first) && is_type(first, T_SET_WORD);
        uint32_t n = val_length(&modes);
        for (uint32_t i = 0; i < n; i += as_pairs ? 2 : 1) add_pair(val_block_at(&modes) + i);
    }
    uint32_t flags = port_flags(frame);
    bool ask_device = false;
    for (uint32_t i = 0; i + 1 < pairs->tail; i += 2) {
        Value* key = ser_cell(pairs, i);
        Value* value = ser_cell(pairs, i + 1);
        if (const ModeRow* row = find_mode(key)) {
            set_logic(value, (flags & row->sets) == row->sets);
        } else if (is_port_modes_word(key)) {
            Series* words = make_block(nullptr, 6);
            for (const ModeRow& r : mode_table) append_word_to_block(words, intern_word(r.word));
            set_series_value(ser_cell(pairs, i + 1), T_BLOCK, words, 0);
        } else {
            ask_device = true;
        }
    }
    // The device is called only when some word was not answered here. It gets the complete block
    // and fills in its values in place; its return value is not used.
    if (ask_device) {
        Value block;
        set_series_value(&block, T_BLOCK, pairs, 0);
        run_device_action(frame, A_GET_MODES, &block);
    }
    // A single word gets the bare value, not a block.
    if (single) {
        *RESULT_VALUE = *ser_cell(pairs, 1);
        return RESULT_VALUE;
    }
    set_series_value(RESULT_VALUE, T_BLOCK, pairs, 0);
    return RESULT_VALUE;
}

void apply_mode(const Value* port, const Value* key, const Value* value, const ModeRow* row) {
    if (!is_type(value, T_LOGIC)) raise_error_1(ERR_INVALID_ARG, value);
    if (!row->settable) {
        // The key is a set-word in the pairs; the error names it as a plain word.
        Value word;
        init_word_cell(&word, val_word_sym(key));
        raise_error_1(ERR_INVALID_ARG, &word);
    }
    uint32_t flags = port_flags(port);
    if (val_logic(value)) {
        flags = (flags | row->sets) & ~row->clears;
        // Binary and lines exclude each other. This is done here and not in the clears column,
        // because there binary off would switch lines on.
        if (row->sets == PORT_BINARY) flags &= ~PORT_LINES;
    } else {
        flags = (flags & ~row->sets) | row->clears;
    }
    set_port_flags(port, flags);
}

// Works in two passes: first every value is evaluated, then the modes are applied. An expression
// that fails therefore leaves the port's modes untouched.
Value* set_modes(Value* frame) {
    Value modes = frame[set_modes_args::modes];
    if (!is_block_type(val_type(&modes))) raise_error_1(ERR_INVALID_ARG, &modes);
    GcProtectScope protect;
    push_gc_protect(&modes);
    Series* pairs = make_block(nullptr, 8);
    protect_series(pairs);
    Value* saved_position = eval_position;
    Value* position = val_block_at(&modes);
    while (!is_end(position)) {
        // Several set-words may share a value. For [lines: no-wait: true] this is 0, the pairs
        // grow to 4 cells, and the loop below puts true into cells 1 and 3.
        uint32_t first_key = pairs->tail;
        while (!is_end(position) && is_type(position, T_SET_WORD)) {
            append_value(pairs, position++);
            set_unset(append_none_cell(pairs));
        }
        // No set-word stood where one was due. The next check catches the opposite case, set-words
        // with no value after them.
        if (pairs->tail == first_key) raise_error_1(ERR_INVALID_ARG, position);
        if (is_end(position)) raise_error_0(ERR_PAST_END);
        // The evaluator's position points at the value while it is evaluated and is put back
        // afterwards, so the call of set-modes itself goes on from where it was.
        eval_position = position;
        Value v = *do_next(&position, false);
        eval_position = saved_position;
        // A signal raised by the expression must travel on to its target, so it is returned at
        // once and no mode is applied.
        if (is_signal(&v)) {
            *RESULT_VALUE = v;
            return RESULT_VALUE;
        }
        if (is_type(&v, T_ERROR)) throw_error_value(&v);
        for (uint32_t i = first_key + 1; i < pairs->tail; i += 2) *ser_cell(pairs, i) = v;
    }
    bool left = false;
    for (uint32_t i = 0; i + 1 < pairs->tail; i += 2) {
        Value* key = ser_cell(pairs, i);
        const ModeRow* row = find_mode(key);
        // Pairs are applied in the order given, so with lines: true binary: true the later one
        // wins. Words without a table row are kept for the device.
        if (!row) { left = true; continue; }
        apply_mode(frame, key, ser_cell(pairs, i + 1), row);
        // The device receives the whole block, and an unset value tells it that this pair has
        // already been dealt with.
        set_unset(ser_cell(pairs, i + 1));
    }
    if (left) {
        Value block;
        set_series_value(&block, T_BLOCK, pairs, 0);
        run_device_action(frame, A_SET_MODES, &block);
    }
    return UNSET_VALUE;
}

}  // namespace

// ---- shared with the port layer -------------------------------------------------------------------

Value* call_port_device(Value* frame, int action) {
    DeviceHandler handler = port_device(frame)->handler;
    return handler(frame, action);
}

Value* call_port_awake(Value* frame) {
    // Taken as a protected copy, because the code it runs could assign a new value to the port's
    // awake field.
    Value awake = *port_field(frame, PF_AWAKE);
    GcProtectScope protect;
    push_gc_protect(&awake);
    if (is_block_type(val_type(&awake))) return do_block(val_block_at(&awake));
    if (is_function_type(val_type(&awake))) {
        // The function gets the port as its only argument, from a copy, so the frame's cell is not
        // exposed to it.
        Value port = *frame;
        const Value* args[1] = {&port};
        return apply_function_array(&awake, args, 1);
    }
    return NONE_VALUE;
}

Value* dispatch_port_action(Value* frame, int action) {
    // Handled before the type check, because the first cell of make and to need not be a port.
    if (action == A_MAKE || action == A_TO) return make_port(frame + make_args::spec, 0);
    if (!is_type(frame, T_PORT)) raise_error_1(ERR_INVALID_ARG, frame);
    // The only open-state check for actions arriving here; the functions called below rely on it
    // and do not repeat it.
    if (needs_open_port(action) && !(port_flags(frame) & PORT_OPEN)) raise_not_open(frame);
    int64_t index = port_index(frame), tail = port_tail(frame);
    switch (action) {
    case A_SAMEQ: case A_EQUALQ: case A_STRICT_EQUALQ:
        return logic_value(same_port(frame, frame + sameq_args::value2));
    case A_NOT_EQUALQ: case A_STRICT_NOT_EQUALQ:
        return logic_value(!same_port(frame, frame + not_equalq_args::value2));
    case A_HEAD: return port_at(frame, 0);
    case A_TAIL: return port_at(frame, tail);
    case A_HEADQ: return logic_value(index == 0);
    case A_TAILQ: return logic_value(index >= tail);
    // Next stops at the tail and back at the head; neither raises at its limit.
    case A_NEXT: return port_at(frame, index < tail ? index + 1 : index);
    case A_BACK: return port_at(frame, index > 0 ? index - 1 : index);
    case A_SKIP: {
        int64_t n = number_argument(frame + skip_args::offset, 0, 1);
        if (is_direct(port_flags(frame))) {
            // A direct port can only go forward, so skipping reads the elements and drops them.
            // Zero and negative offsets do nothing.
            if (n > 0) read_port_data(frame, n, READ_FOR_SKIP);
            return frame;
        }
        return port_at(frame, clamp_index(index + n, tail));
    }
    case A_AT: {
        int64_t n = number_argument(frame + at_args::index, 1, 2);
        // At is one-based like pick, but 0 is valid and means the current position: from index 4,
        // at 3 gives 6, at 0 gives 4 and at -1 gives 3, all held between head and tail.
        return port_at(frame, clamp_index(n > 0 ? index + n - 1 : index + n, tail));
    }
    case A_INDEXQ:
        set_integer(INT_RESULT, (int32_t)(index + 1));
        return INT_RESULT;
    case A_LENGTHQ:
        // A position beyond the tail has length 0, not a negative one.
        set_integer(INT_RESULT, (int32_t)std::max<int64_t>(tail - index, 0));
        return INT_RESULT;
    case A_PICK:
        return pick_port(frame, frame + pick_args::index);
    case A_FIRST: case A_SECOND: case A_THIRD: case A_FOURTH: case A_FIFTH: case A_SIXTH:
    case A_SEVENTH: case A_EIGHTH: case A_NINTH: case A_TENTH: case A_LAST:
        return ordinal_of_port(frame, action);
    case A_PATH: {
        bool plain = is_plain_path_step(frame);
        Value* selector = frame + path_args::selector;
        // A plain numeric step is the same as pick. All other steps, numeric ones that are not
        // plain included, are the device's business.
        if (plain && is_number_type(val_type(selector))) return pick_port(frame, selector);
        return call_port_device(frame, action);
    }
    case A_FIND: case A_SELECT:
        return find_in_port(frame, action);
    case A_COPY:
        return copy_port(frame);
    case A_INSERT: case A_CHANGE:
        return insert_into_port(frame, action);
    case A_REMOVE: case A_CLEAR:
        return remove_from_port(frame, action);
    case A_OPEN:
        return open_port(frame);
    case A_READ:
        set_integer(INT_RESULT, read_port_low(frame));
        return INT_RESULT;
    case A_UPDATE:
        return update_port(frame);
    case A_CLOSE:
        return close_port(frame);
    case A_AWAKE:
        return awake_port(frame);
    case A_GET_MODES:
        return get_modes(frame);
    case A_SET_MODES:
        return set_modes(frame);
    default:
        return call_port_device(frame, action);
    }
}

// The handler of the action table. A path step naming a field of the port
// object reads or sets the field itself (so scheme code can reach port/locals
// and the like); every other action runs on an action frame.
Value* port_actions(Value* args, int action) {
    if (action == A_MAKE || action == A_TO) return make_port(args + make_args::spec, 0);
    // Tried before a frame is built and without an open check, so the fields of a closed port can
    // be reached too. A word that is no field falls through to the ordinary path action.
    if (action == A_PATH && is_type(args, T_PORT) && is_type(args + path_args::selector, T_WORD)) {
        Frame* f = port_frame(args);
        int i = context_word_index(f, args + path_args::selector);
        if (i >= 0) {
            Value* field = frame_value(f, (uint32_t)i);
            const Value* value = args + path_args::new_value;
            // Without a new value the step is a read, and the field's own cell is returned, not a
            // copy.
            if (is_unset(value) || is_end(value)) return field;
            if (is_key_protected(frame_key(f, (uint32_t)i))) raise_error_1(ERR_LOCKED_WORD, args + path_args::selector);
            *field = *value;
            // Has to follow the assignment, which copies the value's flags along with it and could
            // bring the bit back.
            field->flags &= ~VF_UNCHANGED;
            return field;
        }
    }
    int n = port_action_slot_count(action);
    // The arguments are copied, so moving the port changes the frame's cell and not the caller's
    // value. The slot count must not exceed PORT_FRAME_CELLS.
    Value cells[PORT_FRAME_CELLS];
    int count = 0;
    for (; count < n && !is_end(args + count); ++count) cells[count] = args[count];
    // A direct call of path has no new-value cell: it is a plain path.
    for (; action == A_PATH && count <= path_args::new_value; ++count) set_unset(cells + count);
    return run_port_action(cells, count, action);
}
