// The GUI event queue and the event and clipboard devices. Events are posted
// on the main thread while window messages are dispatched and taken by the
// event port's awake function in the language; no locking.
#include "graphics/gui_events.h"
#include "core/components.h"
#include "core/error.h"
#include "core/symbols.h"
#include "graphics/pixel_ops.h"
#include "graphics/window_proc.h"
#include "graphics/window_table.h"
#include "ports/port.h"
#include "ports/wait.h"
#include "host/window_host.h"

#include <cmath>
#include <string>

namespace {

// Null until queue() first runs. Counting and clearing read null as an empty queue, so neither
// allocates the block.
Value* event_queue = nullptr;  // rooted block cell
// Sticky: it stays true until an `activity` query in event_get_modes reads it and resets it.
bool gui_activity = false;
std::string clipboard_store;  // the headless clipboard, CR LF as stored by the system

Value* queue() {
    if (!event_queue) {
        Value* cell = alloc_root_cell();
        set_series_value(cell, T_BLOCK, make_block(nullptr, 64));
        event_queue = cell;
    }
    return event_queue;
}

Series* queue_series() { return val_series(queue()); }

// Closes the gap by moving later cells down one, so the order is kept, then rewrites the end
// marker. With three events and i = 1, cell 2 moves to 1 and the tail becomes 2. `i` must be below
// the tail, since an empty block's unsigned tail would wrap.
void remove_queued(uint32_t i) {
    Series* s = queue_series();
    Value* cells = ser_cells(s);
    for (uint32_t j = i; j + 1 < s->tail; ++j) cells[j] = cells[j + 1];
    s->tail--;
    set_end(ser_tail_cell(s));
}

// Adding a half before truncation rounds: 5 at scale 1.5 is 7.5, which becomes 8.
int32_t scale_offset(int32_t v, double scale) { return (int32_t)std::trunc(v * scale + 0.5); }

// ---- the event device ----

// The wait loop asks on every pass: the windows' messages become events first.
bool event_queue_ready(WaitNode*) {
    host_dispatch_window_messages();
    return gui_event_count() > 0;
}

// Tests once while filling the node, so an event already waiting ends the wait at once; otherwise
// the node keeps the test for later passes.
int event_wait_hook(WaitNode* node, Value* port) {
    node->kind = WAIT_GUI;
    node->data = *port;
    node->ready_test = event_queue_ready;
    return event_queue_ready(node) ? WAIT_READY_NOW : WAIT_NODE_FILLED;
}

void open_direct(Value* frame) {
    set_port_flags(frame, port_flags(frame) | PORT_DIRECT | PORT_PASS_THRU);
    set_port_state_int(frame, PS_TAIL, 0);
}

bool is_word_named(const Value* v, const char* name) {
    return is_any_word_type(val_type(v)) && val_word_canon(v) == symbol_canon(intern_word(name));
}

void event_get_modes(const Value* modes) {
    if (val_type(modes) != T_BLOCK) return;
    Value* at = ser_cells(val_series(modes));
    uint32_t tail = val_series(modes)->tail;
    // The block holds word and value pairs; an odd last cell is left alone.
    for (uint32_t i = 0; i + 1 < tail; i += 2) {
        // An unset value marks a mode being asked for. The answer is written over it in the
        // caller's own block.
        if (!is_unset(at + i + 1) || !is_word_named(at + i, "activity")) continue;
        set_logic(at + i + 1, gui_activity);
        gui_activity = false;
    }
}

Value* event_device(Value* frame, int action) {
    switch (action) {
    case A_INIT: return frame;
    case A_OPEN: open_direct(frame); return UNSET_VALUE;
    case A_PICK:
    case A_FIRST:
        // Both actions consume the oldest event and ignore any index; an empty queue gives none.
        if (!take_gui_event(RESULT_VALUE)) set_none(RESULT_VALUE);
        return RESULT_VALUE;
    case A_GET_MODES: event_get_modes(frame + 1); return UNSET_VALUE;
    case A_AWAKE: return NONE_VALUE;
    case A_CLOSE: return UNSET_VALUE;
    default: raise_bad_port_action(action);
    }
}

// ---- the clipboard device ----

Value* clipboard_device(Value* frame, int action) {
    switch (action) {
    case A_INIT: return frame;
    case A_OPEN: open_direct(frame); return UNSET_VALUE;
    case A_COPY: set_series_value(RESULT_VALUE, T_STRING, get_clipboard_text()); return RESULT_VALUE;
    case A_INSERT:
        if (is_string_type(val_type(frame + 1))) set_clipboard_text(val_bytes_at(frame + 1), val_length(frame + 1));
        return UNSET_VALUE;
    case A_CLOSE: return UNSET_VALUE;
    default: raise_bad_port_action(action);
    }
}

}  // namespace

void post_gui_event(const WindowRecord* record, uint8_t type, uint8_t character, uint8_t special_key,
                    int32_t x, int32_t y, uint8_t flags, uint32_t time) {
    // A record that its slot no longer holds posts nothing.
    if (!record || window_record_at(record->slot) != record) return;
    // Scroll events carry a wheel count in place of a position, so scaling would falsify it.
    if (type != EVT_SCROLL_LINE && type != EVT_SCROLL_PAGE) {
        x = scale_offset(x, record->x_scale);
        y = scale_offset(y, record->y_scale);
    }
    Value e;
    // x goes in the low half and y in the high half, 16 bits each: x = -1, y = 2 packs as
    // 0x0002FFFF.
    set_event_value(&e, type, character, special_key, (uint8_t)record->slot,
                    ((uint32_t)x & 0xFFFF) | ((uint32_t)y & 0xFFFF) << 16, time);
    // Only the upper four bits are kept, which is where the EVENT_FLAG constants lie.
    e.flags = flags & 0xF0;
    // At most one timer event waits at a time: the older one is dropped and the new one joins the
    // end, so a slow reader does not collect a backlog of ticks.
    if (type == EVT_TIME) {
        Series* s = queue_series();
        for (uint32_t i = 0; i < s->tail; ++i)
            if (val_event_type(ser_cells(s) + i) == EVT_TIME) { remove_queued(i); break; }
    }
    append_value(queue_series(), &e);
    raise_wake_flag();
}

uint32_t gui_event_count() { return event_queue ? queue_series()->tail : 0; }

bool take_gui_event(Value* out) {
    if (gui_event_count() == 0) return false;
    *out = ser_cells(queue_series())[0];
    // Must follow the copy into `out`, because the shift overwrites cell 0.
    remove_queued(0);
    return true;
}

void clear_gui_event_queue() {
    if (!event_queue) return;
    queue_series()->tail = 0;
    set_end(ser_tail_cell(queue_series()));
}

void set_gui_activity() { gui_activity = true; }

// Each LF gains a CR in front, so "a\nb" is stored as four bytes. get_clipboard_text undoes this
// by dropping every CR, including any the caller supplied.
void set_clipboard_text(const uint8_t* bytes, uint32_t length) {
    std::string text;
    text.reserve(length);
    for (uint32_t i = 0; i < length; ++i) {
        if (bytes[i] == '\n') text += '\r';
        text += (char)bytes[i];
    }
    clipboard_store = text;
}

Series* get_clipboard_text() {
    std::string text;
    for (char c : clipboard_store) {
        // Text after an embedded zero byte is stored but not returned.
        if (c == '\0') break;
        if (c != '\r') text += c;
    }
    return make_string(text.data(), (uint32_t)text.size());
}

Value* window_face_cell(uint32_t window_index) {
    WindowRecord* record = window_record_at(window_index);
    return record ? window_cells(record) + WR_FACE : nullptr;
}

bool init_view_component() {
    queue();
    init_window_host();
    // Events still queued when the last window goes are discarded through this callback.
    set_last_window_freed(clear_gui_event_queue);
    register_device(intern_word("event"), event_device, event_wait_hook);
    register_device(intern_word("clipboard"), clipboard_device, nullptr);
    return true;
}
