// show and hide: opening and closing native windows for the screen face's
// pane, applying a face's `changes`, registering rates, damaging and
// flushing. Feel callbacks may show, hide or close anything, so records and
// faces are looked up again after every call into the language.
#include "core/boot.h"
#include "core/components.h"
#include "core/error.h"
#include "core/eval.h"
#include "core/symbols.h"
#include "core/types/image.h"
#include "graphics/compositor.h"
#include "graphics/face.h"
#include "graphics/window_proc.h"
#include "graphics/window_table.h"
#include "host/event_loop.h"
#include "host/window_host.h"

#include <string>

namespace {

// Carries out show and hide for faces. Given the screen face, show_face closes and opens windows;
// for others it brings size, offset and rate in line with the window, consumes the face's
// `changes`, runs the redraw feels and marks damage, then returns the record to repaint or null.
// The natives hold that record back, so a run of faces in one window is painted once. Rates live
// in one shared list, with a count per window that switches its timer. Faces are copied and
// protected before calls that can run script.
const char TITLE_PREFIX[] = "ZAVIL - ";

// Identity, not equality: two objects match when they share one frame.
bool same_object(const Value* a, const Value* b) {
    return val_type(a) == T_OBJECT && val_type(b) == T_OBJECT && val_object_frame(a) == val_object_frame(b);
}

bool word_is(const Value* v, const char* name) {
    return is_any_word_type(val_type(v)) && val_word_canon(v) == symbol_canon(intern_word(name));
}

// Null when the view is not an object or has too few fields, so callers must test the result.
Value* view_field(uint32_t n) {
    Value* view = system_field(SYS_VIEW);
    if (val_type(view) != T_OBJECT) return nullptr;
    Frame* f = frm(val_object_frame(view));
    return n < frame_length(f) ? frame_value(f, n) : nullptr;
}

const Value* screen_face() {
    Value* v = view_field(1);
    return v ? get_face_object(v) : nullptr;
}

bool is_window_face(const WindowRecord* record, const Value* face) {
    return same_object(window_cells(record) + WR_FACE, face);
}

int32_t window_flags(const WindowRecord* r) { return val_int(window_cells(r) + WR_FLAGS); }

// ---- rates ----

Series* rate_list() { return val_series(gui_root(GUI_RATE_LIST)); }

// Milliseconds between ticks. An integer counts ticks per second, so 25 gives 40, and 0 is taken
// as 1 ms. A time is the period itself: half a second gives 500.
int32_t rate_period(const Value* rate) {
    if (val_type(rate) == T_INTEGER) return val_int(rate) == 0 ? 1 : 1000 / val_int(rate);
    return val_time_secs(rate) * 1000 + val_time_nanos(rate) / 1000000;
}

// The timer cell is a pair: x is carried over unchanged and y counts the window's registered
// rates. The timer runs while that count is above 0.
void change_rate_count(WindowRecord* record, int32_t delta) {
    Value* timer = window_cells(record) + WR_TIMER;
    int32_t id = val_type(timer) == T_PAIR ? val_pair_x(timer) : 0;
    int32_t count = (val_type(timer) == T_PAIR ? val_pair_y(timer) : 0) + delta;
    if (count < 0) count = 0;
    set_pair(timer, id, count);
    set_window_timer(record, count > 0);
}

// The list is flat, with a face at each even index and its timing pair after it. The result is the
// face's index, or -1.
int32_t find_rate(const Value* face) {
    Series* list = rate_list();
    for (uint32_t i = 0; i + 1 < list->tail; i += 2)
        if (same_object(ser_cells(list) + i, face)) return (int32_t)i;
    return -1;
}

void remove_face_rate(WindowRecord* record, const Value* face) {
    int32_t i = find_rate(face);
    // Without an entry the count is left alone too, so removing a face twice does no harm.
    if (i < 0) return;
    Series* list = rate_list();
    Value* cells = ser_cells(list);
    // Later cells move down by two to close the gap; the end marker is then rewritten at the new
    // tail.
    for (uint32_t j = (uint32_t)i; j + 2 < list->tail; ++j) cells[j] = cells[j + 2];
    list->tail -= 2;
    set_end(ser_tail_cell(list));
    change_rate_count(record, -1);
}

Value pane_of(const Value* face) {
    Value pane = *face_field(face, FF_PANE);
    // A pane function is called with the face and the index 1, and its answer stands in for the
    // pane.
    if (is_function_type(val_type(&pane))) {
        Value f = *face, one;
        set_integer(&one, 1);
        GcProtectScope scope;
        push_gc_protect(&f);
        pane = *call_function_args(&pane, 2, &f, &one);
    }
    return pane;
}

template <typename Fn>
void for_each_sub_face(const Value* face, Fn fn) {
    Value pane = pane_of(face);
    GcProtectScope scope;
    push_gc_protect(&pane);
    if (const Value* f = get_face_object(&pane)) { Value copy = *f; fn(&copy); return; }
    if (val_type(&pane) != T_BLOCK) return;
    // The length is read again for each child because `fn` can run script that changes the block.
    // Each child is copied and protected for the same reason.
    for (uint32_t i = 0; i < val_length(&pane); ++i) {
        Value child = val_block_at(&pane)[i];
        if (const Value* f = get_face_object(&child)) { Value copy = *f; push_gc_protect(&copy); fn(&copy); }
    }
}

void remove_tree_rates(WindowRecord* record, const Value* face) {
    check_stack_depth();
    remove_face_rate(record, face);
    for_each_sub_face(face, [&](const Value* child) { remove_tree_rates(record, child); });
}

// ---- focus and redraw ----

void empty_path(GuiRoot path) { val_series(gui_root(path))->tail = 0; set_end(ser_tail_cell(val_series(gui_root(path)))); }

void unfocus_face_tree(const Value* face) {
    check_stack_depth();
    // The engaged and over faces are shared by all windows, so each is cleared only when it
    // belongs to this tree, and its path is emptied with it.
    if (same_object(gui_root(GUI_ENGAGED_FACE), face)) { set_none(gui_root(GUI_ENGAGED_FACE)); empty_path(GUI_ENGAGED_FACE_PATH); }
    if (same_object(gui_root(GUI_OVER_FACE), face)) { set_none(gui_root(GUI_OVER_FACE)); empty_path(GUI_OVER_FACE_PATH); }
    for_each_sub_face(face, [&](const Value* child) { unfocus_face_tree(child); });
}

// Calls the redraw feel down the tree and tells whether one answered. A full walk sets bit 0 of a
// face's flags when nothing below it answered; a later partial walk calls such a face alone and
// skips its children.
bool send_redraw_to_tree(WindowRecord* record, const Value* face, const char* action, bool full) {
    check_stack_depth();
    bool answered = call_face_redraw(face, action, 0, 0);
    Value* flags = face_field(face, FF_FACE_FLAGS);
    if (!full && val_type(flags) == T_INTEGER && (val_int(flags) & 1)) return answered;
    bool below = false;
    // `|=` does not short-circuit, so the remaining children are still called after one has
    // answered.
    for_each_sub_face(face, [&](const Value* child) { below |= send_redraw_to_tree(record, child, action, full); });
    if (full) {
        // Looked up again because the calls below may have changed the field. Other bits survive:
        // 6 becomes 7 when no child answered.
        Value* f = face_field(face, FF_FACE_FLAGS);
        int32_t bits = val_type(f) == T_INTEGER ? val_int(f) : 0;
        set_integer(f, below ? bits & ~1 : bits | 1);
    }
    return answered || below;
}

// ---- windows ----

std::string make_window_title(const Value* face, const WindowRecord* record, bool* none) {
    *none = window_flags(record) & WF_NO_TITLE;
    if (*none) return "";
    std::string title = TITLE_PREFIX;
    // The face's own text comes first, then the script's title; if neither is a string, the prefix
    // stands alone.
    const Value* text = face_field(face, FF_TEXT);
    if (val_type(text) == T_STRING) {
        title.append(reinterpret_cast<const char*>(val_bytes_at(text)), val_length(text));
    } else {
        Value script = *system_field(SYS_SCRIPT);
        const Value* script_title = object_field(&script, "title");
        if (script_title && val_type(script_title) == T_STRING)
            title.append(reinterpret_cast<const char*>(val_bytes_at(script_title)), val_length(script_title));
    }
    return title;
}

void close_window(const Value* screen, WindowRecord* record) {
    // Copied, because the record's cell is cleared below while the face is still needed to find it
    // in the screen's pane.
    Value face = window_cells(record)[WR_FACE];
    GcProtectScope scope;
    push_gc_protect(&face);
    Series* list = rate_list();
    for (uint32_t i = 0; i + 1 < list->tail;) {
        Value entry = ser_cells(list)[i];
        // A removal moves the next entry to index i, so i advances only when the entry stays. This
        // must come before the slot is freed, as each removal updates the record's count and
        // timer.
        if (record_has_face(record, &entry) || same_object(&entry, &face)) remove_face_rate(record, &entry);
        else i += 2;
        list = rate_list();
    }
    set_window_timer(record, false);
    destroy_gui_window(record);
    set_none(window_cells(record) + WR_IMAGE);
    set_none(window_cells(record) + WR_FACE);
    free_window_slot(record);
    // While the face stayed in the screen's pane, the next show of the screen would open its
    // window again.
    Value pane = *face_field(screen, FF_PANE);
    if (val_type(&pane) == T_BLOCK) {
        Series* s = val_series(&pane);
        for (uint32_t i = val_index(&pane); i < s->tail; ++i)
            if (same_object(ser_cells(s) + i, &face)) {
                for (uint32_t j = i; j + 1 < s->tail; ++j) ser_cells(s)[j] = ser_cells(s)[j + 1];
                s->tail--;
                set_end(ser_tail_cell(s));
                break;
            }
    }
    set_none(gui_root(GUI_ENGAGED_FACE));
    set_none(gui_root(GUI_OVER_FACE));
    empty_path(GUI_ENGAGED_FACE_PATH);
    empty_path(GUI_OVER_FACE_PATH);
}

// Declared ahead because open_screen_windows and show_face call each other.
WindowRecord* show_face(const Value* face, bool skip_attach);

bool pane_holds(const Value* pane, const Value* face) {
    for (uint32_t i = 0; i < val_length(pane); ++i)
        if (const Value* f = get_face_object(val_block_at(pane) + i))
            if (same_object(f, face)) return true;
    return false;
}

void open_screen_windows(const Value* screen) {
    Value pane = *face_field(screen, FF_PANE);
    if (val_type(&pane) != T_BLOCK) halt_with_message_error(25);
    GcProtectScope scope;
    push_gc_protect(&pane);
    // Windows whose face has left the pane are closed first; the second loop then opens one for
    // each face that has none.
    for (uint32_t slot = 0; slot < WINDOW_SLOTS; ++slot) {
        WindowRecord* r = window_record_at(slot);
        if (r && !pane_holds(&pane, window_cells(r) + WR_FACE)) close_window(screen, r);
    }
    for (uint32_t i = 0; i < val_length(&pane); ++i) {
        Value value = val_block_at(&pane)[i];
        const Value* found = get_face_object(&value);
        if (!found) halt_with_message_error(24);
        Value face = *found;
        push_gc_protect(&face);
        if (find_face_window(&face)) continue;
        WindowRecord* record = open_window_record(&face);
        const Value* parent = window_cells(record) + WR_PARENT;
        const WindowRecord* owner = nullptr;
        // An object names the owner's face, and a logic value takes the first other active window.
        // In other cases there is no owner.
        if (val_type(parent) == T_OBJECT) owner = find_face_window(parent);
        else if (val_type(parent) == T_LOGIC) {
            for (uint32_t s = 0; s < WINDOW_SLOTS && !owner; ++s)
                if (WindowRecord* r = window_record_at(s); r && r != record && (window_flags(r) & WF_ACTIVE)) owner = r;
        }
        bool no_title;
        std::string title = make_window_title(&face, record, &no_title);
        open_gui_window(record, title.c_str(), owner);
        try {
            if (WindowRecord* shown = show_face(&face, false)) redraw_gui_window(shown);
        } catch (...) {
            // A tree that cannot be shown (a face reused, a feel that failed)
            // leaves no window half open; the next show tries again.
            if (window_record_at(record->slot) == record) {
                // Reached only while the slot still holds this record, since a feel may have
                // closed the window before the failure.
                set_window_timer(record, false);
                destroy_gui_window(record);
                free_window_slot(record);
            }
            throw;
        }
    }
}

// Returns the record whose window needs painting. It is null for the screen, for a face in no open
// window, and when a redraw feel closed the window.
WindowRecord* show_face(const Value* face_value, bool skip_attach) {
    const Value* found = get_face_object(face_value);
    if (!found) raise_error_0(ERR_FACE_ERROR);
    Value face = *found;
    GcProtectScope scope;
    push_gc_protect(&face);
    if (const Value* screen = screen_face(); screen && same_object(screen, &face)) {
        open_screen_windows(&face);
        return nullptr;
    }
    WindowRecord* record = find_face_window(&face);
    if (!record || !(window_flags(record) & WF_OPEN)) return nullptr;
    if (is_window_face(record, &face)) {
        Value* cells = window_cells(record);
        Value* size = face_field(&face, FF_SIZE);
        const Value* pixels = cells + WR_PIXEL_SIZE;
        if (val_type(size) == T_PAIR && (val_pair_x(size) != val_pair_x(pixels) || val_pair_y(size) != val_pair_y(pixels))) {
            // The host is given the difference, not the new size: a field of 400x300 against
            // 300x200 gives 100 and 100. The field goes back to the old size before the call.
            int32_t dx = val_pair_x(size) - val_pair_x(pixels), dy = val_pair_y(size) - val_pair_y(pixels);
            *size = *face_field(&face, FF_OLD_SIZE);
            host_resize_window(window_handle_of(record), dx, dy);
        }
        Value* offset = face_field(&face, FF_OFFSET);
        cells = window_cells(record);
        const Value* screen_offset = cells + WR_OFFSET;
        if (val_type(offset) == T_PAIR && (val_pair_x(offset) != val_pair_x(screen_offset) ||
                                           val_pair_y(offset) != val_pair_y(screen_offset))) {
            // Afterwards the field takes the position kept in the record, which need not be the
            // one asked for.
            host_move_window(window_handle_of(record), val_pair_x(offset), val_pair_y(offset));
            *face_field(&face, FF_OFFSET) = window_cells(record)[WR_OFFSET];
        }
        if (!(window_flags(record) & WF_ACTIVE) && (window_flags(record) & WF_ACTIVATE_ON_SHOW))
            host_focus_window(window_handle_of(record));
    }
    // Runs on each show that gets this far, so a rate that was set, changed or removed takes
    // effect here.
    update_face_rate(record, &face, true);
    set_logic(face_field(&face, FF_SHOWQ), true);
    bool offset = false, text = false, activate = false, maximize = false, minimize = false, restore = false;
    Value changes = *face_field(&face, FF_CHANGES);
    auto note = [&](const Value* v) {
        if (word_is(v, "offset")) offset = true;
        else if (word_is(v, "text")) text = true;
        else if (word_is(v, "activate")) activate = true;
        else if (word_is(v, "maximize")) maximize = true;
        else if (word_is(v, "minimize")) minimize = true;
        else if (word_is(v, "restore")) restore = true;
    };
    if (val_type(&changes) == T_BLOCK) {
        Series* s = val_series(&changes);
        for (uint32_t i = 0; i < s->tail; ++i) note(ser_cells(s) + i);
    } else {
        note(&changes);
    }
    // Cleared before the redraw feels run, so what they put into `changes` is kept for the next
    // show.
    set_none(face_field(&face, FF_CHANGES));
    // For these changes the tree is not attached again, and the redraw walk below is a partial one
    // that uses the bit stored in the face flags.
    if (offset || text || activate) skip_attach = true;
    Value pane = *face_field(&face, FF_PANE);
    if (!skip_attach && (is_face(&pane) || val_type(&pane) == T_BLOCK || is_function_type(val_type(&pane)))) {
        Value window_face = window_cells(record)[WR_FACE];
        push_gc_protect(&window_face);
        // Attaching starts at the window's face, not at the face being shown.
        attach_face_tree(record, &window_face, NONE_VALUE);
    }
    // An opaque face takes the short path, which marks damage without calling redraw feels; others
    // go on as an ordinary show.
    if (offset && !face_is_opaque(&face)) offset = false;
    if (text && is_window_face(record, &face)) {
        bool none;
        std::string title = make_window_title(&face, record, &none);
        set_gui_window_title(record, title.c_str());
    }
    if (offset) {
        // The pixels shared by the old and the new place are drawn again
        // rather than scrolled: the screen shows the same either way.
        Value* now = face_field(&face, FF_OFFSET);
        Value* old = face_field(&face, FF_OLD_OFFSET);
        if (val_type(old) == T_PAIR && val_pair_x(now) == val_pair_x(old) && val_pair_y(now) == val_pair_y(old))
            return record;
        damage_face_area(record, &face);
        *face_field(&face, FF_OLD_OFFSET) = *face_field(&face, FF_OFFSET);
    }
    if (!offset && !minimize) {
        send_redraw_to_tree(record, &face, "show", !skip_attach);
        // A redraw feel may have closed the window, so the slot is checked before the record is
        // used again.
        if (!window_record_at(record->slot)) return nullptr;
        damage_face_area(record, &face);
    }
    WindowHandle handle = window_handle_of(record);
    if (activate) host_focus_window(handle);
    // The order decides when several are asked for: restore follows minimize and maximize comes
    // last, so the later call wins.
    if (minimize) host_show_window(handle, 0);
    if (restore) host_show_window(handle, 1);
    if (maximize) host_show_window(handle, 2);
    return record;
}

WindowRecord* hide_face(const Value* face_value) {
    const Value* found = get_face_object(face_value);
    if (!found) raise_error_0(ERR_FACE_ERROR);
    Value face = *found;
    GcProtectScope scope;
    push_gc_protect(&face);
    WindowRecord* record = find_face_window(&face);
    if (!record) return nullptr;
    // Comes before the open test, so the tree's rates are dropped even when the window is not
    // open.
    remove_tree_rates(record, &face);
    if (!(window_flags(record) & WF_OPEN)) return nullptr;
    if (is_window_face(record, &face)) {
        host_show_window(window_handle_of(record), 1);
        return nullptr;
    }
    if (!face_shown(&face)) return nullptr;
    unfocus_face_tree(&face);
    // Damage is marked while the face still counts as shown. The field is cleared next, so the
    // hide feels already see it as hidden.
    damage_face_area(record, &face);
    set_logic(face_field(&face, FF_SHOWQ), false);
    send_redraw_to_tree(record, &face, "hide", true);
    // The hide feels may have closed the window or let another record take its slot.
    return window_record_at(record->slot) == record ? record : nullptr;
}

void flush(WindowRecord* record) {
    // Compares against the slot table, so a window closed since its record was returned is not
    // painted. Null is accepted.
    if (record && window_record_at(record->slot) == record) redraw_gui_window(record);
}

}  // namespace

void update_face_rate(WindowRecord* record, const Value* face, bool refresh) {
    const Value* rate = face_field(face, FF_RATE);
    // Also the way out for a rate that is neither integer nor time: an entry left from an earlier
    // show is removed.
    if (!refresh || (val_type(rate) != T_INTEGER && val_type(rate) != T_TIME)) {
        remove_face_rate(record, face);
        return;
    }
    int32_t period = rate_period(rate);
    int32_t i = find_rate(face);
    if (i < 0) {
        Value entry[2];
        entry[0] = *face;
        // x starts as the present tick count; y, the period, is filled in below for new and old
        // entries alike.
        set_pair(entry + 1, (int32_t)host_tick_count(), 0);
        append_value(rate_list(), entry);
        append_value(rate_list(), entry + 1);
        i = (int32_t)rate_list()->tail - 2;
        change_rate_count(record, 1);
    }
    // Just the period is replaced. Keeping x means that showing a face again does not restart its
    // interval. The cells are fetched after the appends, which may move them.
    Value* timing = ser_cells(rate_list()) + i + 1;
    set_pair(timing, val_pair_x(timing), period);
    set_window_timer(record, true);
}

void close_window_of_screen(WindowRecord* record) {
    // Without a screen face nothing is closed.
    if (const Value* screen = screen_face()) {
        Value s = *screen;
        GcProtectScope scope;
        push_gc_protect(&s);
        close_window(&s, record);
    }
}

ZV_NATIVE(show) {
    (void)position;
    Value target = *arg(args, 0);
    GcProtectScope scope;
    push_gc_protect(&target);
    if (val_type(&target) != T_BLOCK) {
        flush(show_face(&target, false));
        return UNSET_VALUE;
    }
    // The record still to be painted. Three faces of window A followed by one of B cause two
    // flushes: A's when B's record arrives, B's at the end. A face that yields no record leaves
    // this unchanged.
    WindowRecord* pending = nullptr;
    for (uint32_t i = 0; i < val_length(&target); ++i) {
        Value item = val_block_at(&target)[i];
        push_gc_protect(&item);
        WindowRecord* record = show_face(&item, false);
        if (pending && record != pending) flush(pending);
        if (record) pending = record;
    }
    flush(pending);
    return UNSET_VALUE;
}

ZV_NATIVE(hide) {
    (void)position;
    Value target = *arg(args, 0);
    GcProtectScope scope;
    push_gc_protect(&target);
    // Stays null when no face yields a record, which flush accepts.
    WindowRecord* last = nullptr;
    if (val_type(&target) != T_BLOCK) {
        last = hide_face(&target);
    } else {
        for (uint32_t i = 0; i < val_length(&target); ++i) {
            Value item = val_block_at(&target)[i];
            push_gc_protect(&item);
            if (WindowRecord* r = hide_face(&item)) last = r;
        }
    }
    flush(last);
    return UNSET_VALUE;
}
