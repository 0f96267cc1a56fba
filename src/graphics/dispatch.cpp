// `do` of an event!: routes a GUI event through the screen and window
// detect filters, the hit test, over/away for the face under the pointer,
// engage for presses, releases, drags, keys, wheel turns and timer ticks, and
// the window events close, resize and move. Every callback may close windows
// or change faces, so the record and the GUI roots are read again after each.
#include "core/boot.h"
#include "core/error.h"
#include "core/eval.h"
#include "core/symbols.h"
#include "graphics/compositor.h"
#include "graphics/face.h"
#include "graphics/gui_events.h"
#include "graphics/window_proc.h"
#include "graphics/window_table.h"
#include "host/window_host.h"

void close_window_of_screen(WindowRecord* record);  // show.cpp

namespace {

// Faces are compared by identity, through the frame they share, not by content. Two none values
// are not the same object, so a missing hit does not match a missing over or engaged face.
bool same_object(const Value* a, const Value* b) {
    return val_type(a) == T_OBJECT && val_type(b) == T_OBJECT && val_object_frame(a) == val_object_frame(b);
}

// Fields are reached by position: this file uses 1 for the screen face, 2 for the focal face and 3
// for the caret. The result points into the live frame, and is null when the view object is
// missing or too short.
Value* view_field(uint32_t n) {
    Value* view = system_field(SYS_VIEW);
    if (val_type(view) != T_OBJECT) return nullptr;
    Frame* f = frm(val_object_frame(view));
    return n < frame_length(f) ? frame_value(f, n) : nullptr;
}

// The feel's function or block of that name, or null.
const Value* feel_of(const Value* face, const char* name) {
    const Value* fn = object_field(face_field(face, FF_FEEL), name);
    if (!fn || !(is_function_type(val_type(fn)) || val_type(fn) == T_BLOCK)) return nullptr;
    return fn;
}

// Counts the arguments ahead of the first refinement: a function with the words a, b, /local and c
// has arity 2. call_feel_over uses this to tell which ancestors want the four-argument form.
int function_arity(const Value* fn) {
    Frame* f = frm(val_func_frame(fn));
    int n = 0;
    for (uint32_t i = 0; i < frame_length(f) && val_type(frame_key(f, i)) != T_REFINEMENT; ++i) ++n;
    return n;
}

bool is_event(const Value* v) { return val_type(v) == T_EVENT; }

// Calls a detect function with the face and the event; false when the event
// is dropped, else `event` becomes the answer.
bool run_detect(const Value* face, Value* event) {
    const Value* fn = feel_of(face, "detect");
    if (!fn || !is_function_type(val_type(fn))) return true;
    // Function and face are copied and protected before the call, because the callback may replace
    // the feel or the face cell they were read from.
    Value f = *fn, target = *face;
    GcProtectScope scope;
    push_gc_protect(&f);
    push_gc_protect(&target);
    Value answer = *call_function_args(&f, 2, &target, event);
    if (!is_event(&answer)) return false;
    *event = answer;
    return true;
}

Value word_cell(const char* name) {
    Value w;
    init_word_cell(&w, intern_word(name));
    return w;
}

bool is_window_face(const WindowRecord* record, const Value* face) {
    return same_object(window_cells(record) + WR_FACE, face);
}

// Climbs from the start face to the nearest one whose feel has an engage, runs that one and stops.
// A function gets the face, the action word and the event; a block is simply run. The guard count
// ends the climb if the parent links form a loop.
void call_feel_engage(WindowRecord* record, const Value* start, const char* action, const Value* event) {
    Value face = *start;
    GcProtectScope scope;
    push_gc_protect(&face);
    for (int guard = 0; get_face_object(&face) && guard < 100000; ++guard) {
        if (const Value* fn = feel_of(&face, "engage")) {
            Value f = *fn, word = word_cell(action), e = *event;
            push_gc_protect(&f);
            if (is_function_type(val_type(&f))) call_function_args(&f, 3, &face, &word, &e);
            else do_block(val_block_at(&f));
            return;
        }
        // The window face is tested after its own feel has been tried, so it can still handle an
        // action that no face below it took.
        if (!window_record_at(record->slot) || is_window_face(record, &face)) return;
        Value parent = *face_field(&face, FF_PARENT_FACE);
        if (val_type(&parent) != T_OBJECT) return;
        face = parent;
    }
}

// Climbs from `of` towards the root and reports whether `face` is met on the way; a face counts as
// its own ancestor here.
bool is_self_or_ancestor(const Value* face, const Value* of) {
    Value f = *of;
    for (int guard = 0; get_face_object(&f) && guard < 100000; ++guard) {
        if (same_object(&f, face)) return true;
        Value parent = *face_field(&f, FF_PARENT_FACE);
        if (val_type(&parent) != T_OBJECT) return false;
        f = parent;
    }
    return false;
}

// Reports entering or leaving to the start face, then to its ancestors below the window face. The
// climb ends when a handler function answers none, when the window has closed or when the parent
// links run out.
void call_feel_over(WindowRecord* record, const Value* start, bool over, int32_t x, int32_t y, const Value* other) {
    Value first = *start, face = *start;
    GcProtectScope scope;
    push_gc_protect(&first);
    push_gc_protect(&face);
    for (int guard = 0; get_face_object(&face) && guard < 100000; ++guard) {
        if (is_window_face(record, &face)) return;
        bool starting = same_object(&face, &first);
        // On leaving, the climb stops at a face that also holds the newly hit one, as the pointer
        // is still inside it. Moving from a button to a field in the same panel tells the button
        // but not the panel.
        if (!over && other && get_face_object(other) && !same_object(other, &first) && is_self_or_ancestor(&face, other))
            return;
        if (const Value* fn = feel_of(&face, "over")) {
            Value f = *fn;
            push_gc_protect(&f);
            if (is_function_type(val_type(&f))) {
                // An ancestor is called only if its function takes four arguments, the last being
                // the face where the climb began. One with another arity ends the climb.
                if (!starting && function_arity(&f) != 4) return;
                Value flag, point;
                set_logic(&flag, over);
                set_pair(&point, x, y);
                Value answer = *call_function_args(&f, 4, &face, &flag, &point, &first);
                if (is_none(&answer)) return;
            } else if (starting) {
                do_block(val_block_at(&f));
            }
        }
        if (!window_record_at(record->slot)) return;
        Value parent = *face_field(&face, FF_PARENT_FACE);
        if (val_type(&parent) != T_OBJECT) return;
        face = parent;
    }
}

// A path is a flat list of pairs, a face with a pane function and the index that function gave.
// hit_test_face fills it on the way down. The root is read again on each use, since callbacks run
// in between.
Series* path_series(GuiRoot root) { return val_series(gui_root(root)); }

void empty_path(GuiRoot root) {
    Series* s = path_series(root);
    s->tail = 0;
    // The end marker must move together with the tail, or the emptied block would still show its
    // old first cell.
    set_end(ser_tail_cell(s));
}

void copy_path(GuiRoot to, GuiRoot from) {
    empty_path(to);
    Series* source = path_series(from);
    for (uint32_t i = 0; i < source->tail; ++i) append_value(path_series(to), ser_cells(source) + i);
}

bool same_face_path(GuiRoot a, GuiRoot b) {
    Series* sa = path_series(a);
    Series* sb = path_series(b);
    if (sa->tail != sb->tail) return false;
    for (uint32_t i = 0; i < sa->tail; i += 2)
        if (!same_object(ser_cells(sa) + i, ser_cells(sb) + i)) return false;
    return true;
}

// Calls the recorded pane functions again, outermost first. A pane function may answer one shared
// face for many indexes, so this sets that face up for the recorded index before its feel is told
// anything.
void replay_face_path(GuiRoot root) {
    Series* s = path_series(root);
    for (uint32_t i = 0; i + 1 < s->tail; i += 2) {
        Value owner = ser_cells(s)[i], index = ser_cells(s)[i + 1];
        Value pane = *face_field(&owner, FF_PANE);
        if (!get_face_object(&owner) || !is_function_type(val_type(&pane))) continue;
        GcProtectScope scope;
        push_gc_protect(&owner);
        push_gc_protect(&pane);
        call_function_args(&pane, 2, &owner, &index);
        // The pane function may have changed the root, so the series is fetched again before the
        // next pair is read.
        s = path_series(root);
    }
}

// The point is in the parent's inner coordinates and the far edges are excluded: offset 10 with
// width 20 covers 10 to 29. The 64-bit sums keep large offsets from overflowing.
bool contains(const Value* face, int32_t x, int32_t y) {
    const Value* offset = face_field(face, FF_OFFSET);
    const Value* size = face_field(face, FF_SIZE);
    int64_t ox = val_pair_x(offset), oy = val_pair_y(offset);
    return x >= ox && y >= oy && x < ox + val_pair_x(size) && y < oy + val_pair_y(size);
}

void edge_of(const Value* face, int32_t* ex, int32_t* ey) {
    *ex = *ey = 0;
    const Value* size = object_field(face_field(face, FF_EDGE), "size");
    if (size && val_type(size) == T_PAIR) {
        *ex = clamp_coord(val_pair_x(size), FACE_EDGE_LIMIT);
        *ey = clamp_coord(val_pair_y(size), FACE_EDGE_LIMIT);
    }
}

// The face under (x, y), or none outside the window; false when a detect
// dropped the event.
bool hit_test_face(WindowRecord* record, int32_t x, int32_t y, Value* event, Value* hit) {
    // The path is cleared before the bounds test, so a pointer outside the window leaves no stale
    // pairs behind.
    empty_path(GUI_HIT_PATH);
    set_none(hit);
    const Value* logical = window_cells(record) + WR_LOGICAL_SIZE;
    if (x < 0 || y < 0 || x >= val_pair_x(logical) || y >= val_pair_y(logical)) return true;
    Value face = window_cells(record)[WR_FACE];
    GcProtectScope scope;
    push_gc_protect(&face);
    for (int depth = 0; depth < 100000; ++depth) {
        int32_t ex, ey;
        // At each level the face's edge comes off first, then the offset of the child that was
        // found. A window point (50, 40) in a panel at (10, 10) with a 2-pixel edge becomes (38,
        // 28) for the panel's children.
        edge_of(&face, &ex, &ey);
        x = clamp_coord((int64_t)x - ex);
        y = clamp_coord((int64_t)y - ey);
        Value pane = *face_field(&face, FF_PANE);
        push_gc_protect(&pane);
        Value found;
        set_none(&found);
        auto candidate = [&](const Value* v) {
            const Value* f = get_face_object(v);
            if (f && face_shown(f) && contains(f, x, y)) { found = *f; return true; }
            return false;
        };
        if (is_function_type(val_type(&pane))) {
            Value point;
            set_pair(&point, x, y);
            // A pane function is asked twice: with the point it answers an index, and with that
            // index it answers the face. An answer that is not an integer means there is no child
            // here.
            Value n = *call_function_args(&pane, 2, &face, &point);
            if (val_type(&n) == T_INTEGER) {
                Value child = *call_function_args(&pane, 2, &face, &n);
                if (is_face(&child)) {
                    append_value(path_series(GUI_HIT_PATH), &face);
                    append_value(path_series(GUI_HIT_PATH), &n);
                    candidate(&child);
                }
            }
        } else if (val_type(&pane) == T_BLOCK) {
            // The block is searched from its end, so where shown faces overlap the last one in the
            // block wins.
            for (uint32_t i = val_length(&pane); i-- > 0;) {
                Value child = val_block_at(&pane)[i];
                if (candidate(&child)) break;
            }
        } else {
            candidate(&pane);
        }
        if (!get_face_object(&found)) { *hit = face; return true; }
        push_gc_protect(&found);
        // Detects run on the way down, so a container can drop or replace the event before its
        // children are looked at. The window face is not called here, as do_event has already done
        // it.
        if (!run_detect(&found, event)) return false;
        const Value* offset = face_field(&found, FF_OFFSET);
        x = clamp_coord((int64_t)x - pair_x(offset));
        y = clamp_coord((int64_t)y - pair_y(offset));
        face = found;
        // The pane is read after the detect ran, since the detect may have changed it.
        Value child_pane = *face_field(&face, FF_PANE);
        if (is_none(&child_pane)) { *hit = face; return true; }
    }
    *hit = face;
    return true;
}

void set_event_offset(Value* event, int32_t x, int32_t y) {
    // Both coordinates are cut to 16 bits, x in the low half and y in the high half: (5, -1) packs
    // to 0xFFFF0005. Readers cast each half to int16_t to get the sign back.
    set_val_event_offset(event, ((uint32_t)x & 0xFFFF) | ((uint32_t)y & 0xFFFF) << 16);
}

void run_timers(WindowRecord* record, const Value* event) {
    uint32_t now = val_event_time(event);
    // The rate list holds pairs of a face and its timing, where timing is last tick and period.
    // Its length is read again on each pass because an engage may add or remove entries.
    for (uint32_t i = 0; i + 1 < val_series(gui_root(GUI_RATE_LIST))->tail; i += 2) {
        Series* list = val_series(gui_root(GUI_RATE_LIST));
        Value face = ser_cells(list)[i];
        Value* timing = ser_cells(list) + i + 1;
        int32_t last = val_pair_x(timing), period = val_pair_y(timing);
        // The unsigned subtraction keeps working when the clock wraps: a last tick of 0xFFFFFFF0
        // and a now of 0x10 give 32.
        if ((int32_t)(now - (uint32_t)last) < period) continue;
        // The tick is stored before the callback, while the pointer into the list is still good.
        // The next period counts from now, so several missed periods lead to a single call.
        set_pair(timing, (int32_t)now, period);
        GcProtectScope scope;
        push_gc_protect(&face);
        call_feel_engage(record, &face, "time", event);
        if (!window_record_at(record->slot)) return;
    }
}

void keyboard(WindowRecord* record, uint8_t type, Value* event) {
    Value* focal = view_field(2);
    if (!focal || !get_face_object(focal)) return;
    Value face = *get_face_object(focal);
    // Keys and wheel turns go to the focal face, and only when it lives in the window that
    // received the event.
    if (!find_face_window(&face) || find_face_window(&face) != record) return;
    if (type == EVT_KEY) {
        // A key also needs a caret that is a string; wheel turns go through without one.
        Value* caret = view_field(3);
        if (!caret || !is_string_type(val_type(caret))) return;
    }
    GcProtectScope scope;
    push_gc_protect(&face);
    // The ancestors between the window face and the focal face, top down.
    Value chain[256];
    int n = 0;
    Value f = *face_field(&face, FF_PARENT_FACE);
    // Collected from the bottom up and run from the top down below, so an outer face can drop the
    // event before an inner one sees it. The window face is left out, as its detect has already
    // run.
    while (n < 256 && get_face_object(&f) && !is_window_face(record, &f)) {
        chain[n++] = f;
        f = *face_field(&f, FF_PARENT_FACE);
    }
    for (int i = n - 1; i >= 0; --i) {
        push_gc_protect(chain + i);
        if (!run_detect(chain + i, event)) return;
    }
    call_feel_engage(record, &face, type == EVT_KEY ? "key" : type == EVT_SCROLL_LINE ? "scroll-line" : "scroll-page",
                     event);
}

void mouse(WindowRecord* record, uint8_t type, Value* event) {
    // The casts restore the sign, as a drag can carry the pointer left of or above the window.
    int32_t x = (int16_t)(val_event_offset(event) & 0xFFFF), y = (int16_t)(val_event_offset(event) >> 16);
    bool release = type == EVT_UP || type == EVT_ALT_UP;
    // A release with no engaged face has no matching press to finish, so it is ignored before any
    // detect in the hit test can run.
    if (release && is_none(gui_root(GUI_ENGAGED_FACE))) return;
    Value hit;
    GcProtectScope scope;
    push_gc_protect(&hit);
    if (!hit_test_face(record, x, y, event, &hit)) return;
    if (!window_record_at(record->slot)) return;
    bool all_over = val_int(window_cells(record) + WR_FLAGS) & WF_ALL_OVER;
    if (type == EVT_MOVE) {
        Value over = *gui_root(GUI_OVER_FACE);
        push_gc_protect(&over);
        // The old face is left before the new one is entered. The paths are compared as well as
        // the faces, because a pane function can show one face object in several places.
        if (get_face_object(&over) && !(same_object(&hit, &over) && same_face_path(GUI_HIT_PATH, GUI_OVER_FACE_PATH))) {
            replay_face_path(GUI_OVER_FACE_PATH);
            call_feel_over(record, &over, false, x, y, &hit);
            if (!window_record_at(record->slot)) return;
            // Replaying the old path may have set a shared face up for its old place, so the hit
            // path is replayed to put it back for the place under the pointer.
            if (get_face_object(&hit)) replay_face_path(GUI_HIT_PATH);
            set_none(gui_root(GUI_OVER_FACE));
            empty_path(GUI_OVER_FACE_PATH);
        }
        // Normally a face hears of the pointer once, on entry. With WF_ALL_OVER set it hears of
        // each move.
        if (get_face_object(&hit) && (is_none(gui_root(GUI_OVER_FACE)) || all_over)) {
            Value engaged = *gui_root(GUI_ENGAGED_FACE);
            // The face being dragged is skipped here, as it gets its moves through engage as
            // "over".
            if (!(same_object(&hit, &engaged) && same_face_path(GUI_HIT_PATH, GUI_ENGAGED_FACE_PATH))) {
                call_feel_over(record, &hit, true, x, y, nullptr);
                if (!window_record_at(record->slot)) return;
                *gui_root(GUI_OVER_FACE) = hit;
                copy_path(GUI_OVER_FACE_PATH, GUI_HIT_PATH);
            }
        }
        if (is_none(gui_root(GUI_ENGAGED_FACE))) return;
    }
    Value target;
    set_none(&target);
    push_gc_protect(&target);
    const char* action;
    // A press makes the hit face the engaged one until the release. The over face is forgotten, so
    // a later move starts hovering afresh.
    if (type == EVT_DOWN || type == EVT_ALT_DOWN) {
        *gui_root(GUI_ENGAGED_FACE) = hit;
        copy_path(GUI_ENGAGED_FACE_PATH, GUI_HIT_PATH);
        set_none(gui_root(GUI_OVER_FACE));
        empty_path(GUI_OVER_FACE_PATH);
        action = type == EVT_DOWN ? "down" : "alt-down";
        target = hit;
    } else {
        Value engaged = *gui_root(GUI_ENGAGED_FACE);
        // While a button is held the engaged face stays the target wherever the pointer goes:
        // "over" while still on it, "away" once off it. A release then replaces the action but not
        // the target.
        if (same_object(&hit, &engaged) && same_face_path(GUI_HIT_PATH, GUI_ENGAGED_FACE_PATH)) {
            target = hit;
            action = "over";
        } else {
            replay_face_path(GUI_ENGAGED_FACE_PATH);
            target = engaged;
            action = "away";
        }
        if (type == EVT_UP) action = "up";
        if (type == EVT_ALT_UP) action = "alt-up";
    }
    if (get_face_object(&target)) {
        FaceRect at = get_face_window_offset(&target);
        // The feel sees the pointer relative to the target face: a window point (50, 40) on a face
        // at (40, 30) becomes (10, 10).
        set_event_offset(event, x - at.x, y - at.y);
        call_feel_engage(record, &target, action, event);
    }
    // The engagement ends after the callback, even if no target was called, so the next press
    // starts clean.
    if (release) {
        set_none(gui_root(GUI_ENGAGED_FACE));
        empty_path(GUI_ENGAGED_FACE_PATH);
    }
}

}  // namespace

Value* do_event(const Value* event_value) {
    Value event = *event_value;
    uint8_t type = val_event_type(&event);
    WindowRecord* record = window_record_at(val_event_window(&event));
    if (!record) return UNSET_VALUE;
    Value face = window_cells(record)[WR_FACE];
    if (!get_face_object(&face) || !(val_int(window_cells(record) + WR_FLAGS) & WF_OPEN)) return UNSET_VALUE;
    GcProtectScope scope;
    push_gc_protect(&face);
    // Timer ticks do not count as GUI activity.
    if (type != EVT_TIME) set_gui_activity();
    if (type == EVT_RESIZE) {
        int32_t w, h;
        Value* size = face_field(&face, FF_SIZE);
        // The size comes from the host window, not from the event. If it already equals the face
        // size the event ends here, before the detects.
        if (!host_client_size(window_handle_of(record), &w, &h)) return UNSET_VALUE;
        if (val_type(size) == T_PAIR && val_pair_x(size) == w && val_pair_y(size) == h) return UNSET_VALUE;
        set_pair(face_field(&face, FF_SIZE), w, h);
        set_window_size(record, &face);
        damage_face_area(record, &face);
        redraw_gui_window(record);
    } else if (type == EVT_OFFSET) {
        int32_t x = (int16_t)(val_event_offset(&event) & 0xFFFF), y = (int16_t)(val_event_offset(&event) >> 16);
        // The new position is kept both in the record and in the face, so the two agree by the
        // time the detects run.
        set_pair(window_cells(record) + WR_OFFSET, x, y);
        set_pair(face_field(&face, FF_OFFSET), x, y);
    }
    // The order is screen detect, window detect, then the handler. Either detect can drop the
    // event, and either may close the window, hence the checks after each.
    Value* screen = view_field(1);
    if (screen && get_face_object(screen)) {
        Value s = *get_face_object(screen);
        push_gc_protect(&s);
        if (!run_detect(&s, &event)) return UNSET_VALUE;
    }
    if (!window_record_at(record->slot)) return UNSET_VALUE;
    if (!run_detect(&face, &event)) return UNSET_VALUE;
    if (!window_record_at(record->slot) || !is_window_face(record, &face)) return UNSET_VALUE;
    // The switch uses the type read at the start, so a detect that answers another event changes
    // what the handlers receive but not which handler runs.
    switch (type) {
    case EVT_CLOSE: close_window_of_screen(record); break;
    case EVT_TIME: run_timers(record, &event); break;
    case EVT_KEY: case EVT_SCROLL_LINE: case EVT_SCROLL_PAGE: keyboard(record, type, &event); break;
    case EVT_DOWN: case EVT_ALT_DOWN: case EVT_UP: case EVT_ALT_UP: case EVT_MOVE: mouse(record, type, &event); break;
    default: break;
    }
    return UNSET_VALUE;
}
