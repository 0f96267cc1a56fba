// Window records to native windows and back. The procedure keeps the mouse
// capture state in the record (a release posts only after its own press),
// accumulates wheel deltas to whole notches, and stamps every event with the
// modifier keys and the tick count.
#include "graphics/window_proc.h"
#include "core/boot.h"
#include "core/types/image.h"
#include "graphics/face.h"
#include "graphics/gui_events.h"
#include "graphics/window_table.h"
#include "host/event_loop.h"
#include "host/window_host.h"

#include <cstdlib>

namespace {

constexpr int32_t WHEEL_NOTCH = 120;
int32_t wheel_lines = 3;   // lines a notch; -1 scrolls by pages
// Wheel movement not yet posted. It is shared by all windows, and what is left after whole notches
// waits for the next wheel message.
int32_t wheel_accumulated = 0;
uint32_t next_timer_id = 1;

// Word numbers of the special keys less 215, as events carry them.
constexpr uint8_t special_key_codes[] = {0, 28, 26, 15, 13, 42, 43, 44, 45, 46};
// Code of F1; the other function keys follow in order, so F3 is 50 and F12 is 59.
constexpr uint8_t F1_KEY_CODE = 48;

int32_t flags_of(const WindowRecord* r) { return val_int(window_cells(r) + WR_FLAGS); }
void set_flags(WindowRecord* r, int32_t flags) { set_integer(window_cells(r) + WR_FLAGS, flags); }
int32_t capture_of(const WindowRecord* r) { return val_int(window_cells(r) + WR_CAPTURE); }
void set_capture(WindowRecord* r, int32_t state) { set_integer(window_cells(r) + WR_CAPTURE, state); }

// The one way events leave this file. Shift and control come from the message itself, and extra
// adds flags such as the double click.
void post(WindowRecord* r, const WindowMessage& m, uint8_t type, int32_t x, int32_t y, uint8_t character = 0,
          uint8_t key = 0, uint8_t extra = 0) {
    uint8_t flags = (m.shift ? EVENT_FLAG_SHIFT : 0) | (m.control ? EVENT_FLAG_CONTROL : 0) | extra;
    post_gui_event(r, type, character, key, x, y, flags, (uint32_t)host_tick_count());
}

// For messages whose event should carry the pointer position rather than coordinates of their own:
// the host is asked where the pointer is now.
void post_at_pointer(WindowRecord* r, const WindowMessage& m, uint8_t type) {
    int32_t x, y;
    host_pointer_position(window_handle_of(r), &x, &y);
    post(r, m, type, x, y);
}

// Posts whole notches and keeps the remainder. An accumulated 250 gives n = 2 and leaves 10;
// division truncates toward zero, so -250 gives -2 and leaves -10. Two notches at 3 lines each
// post 6, or 2 with shift held.
void post_wheel(WindowRecord* r, const WindowMessage& m) {
    if (std::abs(wheel_accumulated) < WHEEL_NOTCH) return;
    int32_t n = wheel_accumulated / WHEEL_NOTCH;
    wheel_accumulated -= n * WHEEL_NOTCH;
    if (wheel_lines == -1 || m.control) post(r, m, EVT_SCROLL_PAGE, 0, n);
    else post(r, m, EVT_SCROLL_LINE, 0, m.shift ? n : n * wheel_lines);
}

void repaint(WindowRecord* r) {
    int32_t cw, ch;
    // Without a client size there is nothing to paint on.
    if (!host_client_size(window_handle_of(r), &cw, &ch)) return;
    const Value* size = window_cells(r) + WR_PIXEL_SIZE;
    // The smaller of client area and pixel size is copied, since the two can differ while a resize
    // has not yet been taken up by the record.
    blit_to_window(r, 0, 0, std::min(cw, val_pair_x(size)), std::min(ch, val_pair_y(size)));
}

// Copies a rectangle to the same position in the window. One that does not fit in the image is
// dropped whole, not clipped: at width 640, px 600 with pw 50 reaches 650 and draws nothing.
void screen_blit(const WindowRecord* r, int32_t px, int32_t py, int32_t pw, int32_t ph) {
    const Value* image = window_cells(r) + WR_IMAGE;
    if (val_type(image) != T_IMAGE) return;
    const ImageHeader* h = image_header(image);
    if (px < 0 || py < 0 || px + pw > h->width || py + ph > h->height) return;
    host_blit(window_handle_of(r), image_pixels(image), h->width, px, py, pw, ph, px, py);
}

// Works in two stages. The first switch handles window state, painting, the wheel and timers
// whether or not the window is active; keys and mouse messages come after the active test. The
// user pointer is the record given to host_open_window, and messages for a record no longer in use
// are ignored.
void window_procedure(void* user, const WindowMessage& m) {
    WindowRecord* r = static_cast<WindowRecord*>(user);
    if (!r || !r->in_use) return;
    int32_t flags = flags_of(r);
    bool active = flags & WF_ACTIVE;
    using K = WindowMessageKind;
    switch (m.kind) {
    case K::WHEEL:
        if (wheel_lines == 0) return;
        // Subtracting flips the sign, so a positive wheel delta ends up as a negative scroll
        // count.
        wheel_accumulated -= m.wheel_delta;
        post_wheel(r, m);
        return;
    case K::PAINT: repaint(r); return;
    case K::ACTIVATE:
        set_flags(r, flags | WF_ACTIVE | WF_LEAVE_TRACKING);
        post(r, m, EVT_ACTIVE, 0, 0);
        return;
    case K::DEACTIVATE: {
        set_flags(r, flags & ~WF_ACTIVE);
        int32_t capture = capture_of(r);
        // A button still held when the window loses activation gets its release posted here,
        // because the real one would be stopped by the active test. Capture 2 is the left button
        // and 3 the right.
        if (capture) {
            post_at_pointer(r, m, capture == 2 ? EVT_UP : EVT_ALT_UP);
            set_capture(r, 0);
        } else {
            // With no button held, a move to a far-off position is posted instead, ahead of the
            // inactive event.
            post(r, m, EVT_MOVE, 32767, 32767);
        }
        post(r, m, EVT_INACTIVE, 0, 0);
        return;
    }
    case K::SIZE:
        // Sizes that arrive during an interactive move or resize only set a flag, so the whole
        // drag ends in one resize event.
        if (flags & WF_SIZE_MOVE) set_flags(r, flags | WF_RESIZE_PENDING);
        else post_at_pointer(r, m, EVT_RESIZE);
        return;
    case K::MINIMIZED: post(r, m, EVT_MINIMIZE, 0, 0); return;
    case K::MAXIMIZED:
        post_at_pointer(r, m, EVT_RESIZE);
        post(r, m, EVT_MAXIMIZE, 0, 0);
        return;
    case K::MOVE:
        // Windows parks a minimized window near -32000, -32000; such a position must not be posted
        // as an offset.
        if (m.x > -31000 && m.y > -31000) post(r, m, EVT_OFFSET, m.x, m.y);
        return;
    case K::ENTER_SIZE_MOVE: set_flags(r, flags | WF_SIZE_MOVE); return;
    case K::EXIT_SIZE_MOVE:
        set_flags(r, flags & ~(WF_SIZE_MOVE | WF_RESIZE_PENDING));
        // Tests the flags read on entry, as the pending bit has just been cleared in the record.
        if (flags & WF_RESIZE_PENDING) post_at_pointer(r, m, EVT_RESIZE);
        return;
    case K::CLOSE:
        // Closing only posts an event; the native window stays until destroy_gui_window is called.
        if (flags & WF_OPEN) post_at_pointer(r, m, EVT_CLOSE);
        return;
    case K::DESTROY:
        // The timer goes first, while the record still has the handle needed to stop it.
        set_window_timer(r, false);
        // The flags are read again because set_window_timer has just changed them; writing back
        // the entry copy would restore WF_TIMER.
        set_flags(r, flags_of(r) & ~WF_OPEN);
        set_integer(window_cells(r) + WR_HANDLE, 0);
        return;
    case K::TIMER: post_at_pointer(r, m, EVT_TIME); return;
    default: break;
    }
    // From here on, keys and mouse messages count only for a window that was active when the
    // message came in.
    if (!active) return;
    int32_t capture = capture_of(r);
    switch (m.kind) {
    case K::CHAR: {
        uint8_t c = (uint8_t)(m.character & 0xFF);
        int32_t x, y;
        host_pointer_position(window_handle_of(r), &x, &y);
        // Character 127 is posted as backspace, 8; the Delete key has its own message, which posts
        // 127.
        post(r, m, EVT_KEY, x, y, c == 127 ? 8 : c);
        return;
    }
    case K::SPECIAL_KEY: {
        uint8_t code;
        uint8_t f1 = (uint8_t)SpecialKey::F1;
        // Twelve function keys are mapped by distance from F1. Lower values index the table, which
        // therefore needs an entry for every key below F1; zero and anything past F12 post
        // nothing.
        if (m.special >= f1 && m.special < f1 + 12) code = (uint8_t)(F1_KEY_CODE + m.special - f1);
        else if (m.special > 0 && m.special < f1) code = special_key_codes[m.special];
        else return;
        int32_t x, y;
        host_pointer_position(window_handle_of(r), &x, &y);
        post(r, m, EVT_KEY, x, y, 0, code);
        return;
    }
    case K::DELETE_KEY: {
        int32_t x, y;
        host_pointer_position(window_handle_of(r), &x, &y);
        post(r, m, EVT_KEY, x, y, 127);
        return;
    }
    case K::MOUSE_MOVE:
        post(r, m, EVT_MOVE, m.x, m.y);
        set_flags(r, flags_of(r) | WF_LEAVE_TRACKING);
        return;
    case K::LEFT_DOWN:
    case K::LEFT_DOUBLE:
        // Capture is 0 when no button is held, so a second button pressed during a press is
        // ignored, and its release later fails the capture test too.
        if (capture != 0) return;
        post(r, m, EVT_DOWN, m.x, m.y, 0, 0, m.kind == K::LEFT_DOUBLE ? EVENT_FLAG_DOUBLE_CLICK : 0);
        set_capture(r, 2);
        return;
    case K::LEFT_UP:
        if (capture != 2) return;
        post(r, m, EVT_UP, m.x, m.y);
        set_capture(r, 0);
        return;
    case K::RIGHT_DOWN:
        if (capture != 0) return;
        post(r, m, EVT_ALT_DOWN, m.x, m.y);
        set_capture(r, 3);
        return;
    case K::RIGHT_UP:
        if (capture != 3) return;
        post(r, m, EVT_ALT_UP, m.x, m.y);
        set_capture(r, 0);
        return;
    case K::MOUSE_LEAVE:
        post_at_pointer(r, m, EVT_MOVE);
        set_flags(r, flags_of(r) & ~WF_LEAVE_TRACKING);
        return;
    default: return;  // a right double click posts nothing
    }
}

}  // namespace

// Zero means no native window, which is also the state of a new record and of one whose window was
// destroyed.
uint32_t window_handle_of(const WindowRecord* record) {
    const Value* handle = window_cells(record) + WR_HANDLE;
    return val_type(handle) == T_INTEGER ? (uint32_t)val_int(handle) : 0;
}

// Until this has run, blit_to_window has no screen to copy to and does nothing.
void init_window_host() {
    set_window_procedure(window_procedure);
    set_screen_blit(screen_blit);
}

// Opens the native window from values already in the record, so open_window_record must have
// filled offset, pixel size and flags first.
void open_gui_window(WindowRecord* record, const char* title, const WindowRecord* owner) {
    Value* cells = window_cells(record);
    int32_t flags = flags_of(record);
    HostWindowSpec spec{};
    spec.x = val_pair_x(cells + WR_OFFSET);
    spec.y = val_pair_y(cells + WR_OFFSET);
    spec.width = val_pair_x(cells + WR_PIXEL_SIZE);
    spec.height = val_pair_y(cells + WR_PIXEL_SIZE);
    spec.title = title ? title : "";
    spec.style = (flags & WF_NO_TITLE ? (uint32_t)WS_NO_TITLE : 0u) | (flags & WF_NO_BORDER ? (uint32_t)WS_NO_BORDER : 0u) |
                 (flags & WF_RESIZE ? (uint32_t)WS_RESIZABLE : 0u);
    spec.owner = owner ? window_handle_of(owner) : 0;
    WindowHandle handle = host_open_window(spec, record);
    // Cell pointers last only until the table changes, so they are fetched again after the host
    // call.
    cells = window_cells(record);
    set_integer(cells + WR_HANDLE, (int32_t)handle);
    set_capture(record, 0);
    // Marked active at once so that input is accepted without waiting for an activate message. If
    // no handle came back, the record stays marked as not open.
    if (handle) set_flags(record, flags_of(record) | WF_OPEN | WF_ACTIVE);
    host_dispatch_window_messages();
}

// Clears WF_OPEN before the host call, so a close message arriving meanwhile posts nothing. A
// repeated call finds handle 0 and returns. The record itself stays in use; free_window_slot
// releases it.
void destroy_gui_window(WindowRecord* record) {
    WindowHandle handle = window_handle_of(record);
    if (!handle) return;
    set_flags(record, flags_of(record) & ~WF_OPEN);
    host_destroy_window(handle);
    set_integer(window_cells(record) + WR_HANDLE, 0);
}

// WF_TIMER makes repeated calls harmless: the host is told only when the state changes. The timer
// cell is a pair of id and count; starting takes a new id but keeps the count, and stopping leaves
// the pair alone.
void set_window_timer(WindowRecord* record, bool on) {
    int32_t flags = flags_of(record);
    Value* timer = window_cells(record) + WR_TIMER;
    int32_t count = val_type(timer) == T_PAIR ? val_pair_y(timer) : 0;
    if (on && !(flags & WF_TIMER)) {
        set_flags(record, flags | WF_TIMER);
        set_pair(timer, (int32_t)next_timer_id++, count);
        host_set_window_timer(window_handle_of(record), true);
    } else if (!on && (flags & WF_TIMER)) {
        set_flags(record, flags & ~WF_TIMER);
        host_set_window_timer(window_handle_of(record), false);
    }
}

void set_gui_window_title(WindowRecord* record, const char* title) {
    if (WindowHandle handle = window_handle_of(record)) host_set_title(handle, title);
}

// Does nothing unless the system's view value is an object whose frame holds a face at index 1;
// that face's size is then overwritten.
void init_screen_metrics() {
    Value* view = system_field(SYS_VIEW);
    if (val_type(view) != T_OBJECT) return;
    Value* screen = frame_value(frm(val_object_frame(view)), 1);
    if (!get_face_object(screen)) return;
    int32_t w, h;
    host_screen_size(&w, &h);
    set_pair(face_field(screen, FF_SIZE), w, h);
}
