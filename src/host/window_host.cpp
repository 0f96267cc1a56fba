// The window backends: Xlib when a display opens (window_x11.cpp), else
// headless: windows are screens in memory, input comes from headless_inject,
// and a window's timer is a flag a test reads (ticks are injected as TIMER
// messages). The choice is made at the first window and kept.
#include "host/window_host.h"
#include "host/window_x11.h"

#include <cstdlib>

#include <algorithm>
#include <deque>
#include <map>
#include <string>
#include <utility>

namespace {

// The screen holds width times height pixels, row by row from the top, and resize_screen keeps the
// three in step. The pointer position comes from injected mouse messages.
struct HeadlessWindow {
    void* user = nullptr;
    int32_t x = 0, y = 0, width = 0, height = 0;
    std::string title;
    std::vector<uint32_t> screen;
    int32_t pointer_x = 0, pointer_y = 0;
    bool timer = false;
};

WindowProcedure window_procedure = nullptr;
std::map<WindowHandle, HeadlessWindow> windows;
// Filled by headless_inject and emptied in order by host_dispatch_window_messages; destroying a
// window takes its messages out.
std::deque<std::pair<WindowHandle, WindowMessage>> pending;
WindowHandle next_handle = 1;

enum class Backend { UNDECIDED, HEADLESS, X11 };
Backend backend = Backend::UNDECIDED;
// The user pointer of each open X11 window, kept here so that host_destroy_window can send DESTROY
// itself.
std::map<WindowHandle, void*> x11_users;

// The first call settles the backend, and trying to open the display is part of that. Most host
// functions go through here, so even a query such as host_screen_size can make the choice.
bool on_x11() {
    if (backend == Backend::UNDECIDED) backend = x11_open_display() ? Backend::X11 : Backend::HEADLESS;
    return backend == Backend::X11;
}

void deliver_user(void* user, const WindowMessage& message) {
    if (window_procedure) window_procedure(user, message);
}

HeadlessWindow* find_window(WindowHandle window) {
    auto it = windows.find(window);
    return it == windows.end() ? nullptr : &it->second;
}

// A message for a window that is gone, or one that comes before a procedure is set, is dropped
// silently.
void deliver(WindowHandle window, const WindowMessage& message) {
    HeadlessWindow* w = find_window(window);
    if (w && window_procedure) window_procedure(w->user, message);
}

void resize_screen(HeadlessWindow* w, int32_t width, int32_t height) {
    w->width = std::max(width, 0);
    w->height = std::max(height, 0);
    // Resizing clears the whole screen to 0 and keeps nothing of the old picture. The sides are
    // widened before they are multiplied, because 65535 x 65535 does not fit in 32 signed bits.
    w->screen.assign((size_t)w->width * (size_t)w->height, 0);
}

}  // namespace

void set_window_procedure(WindowProcedure procedure) { window_procedure = procedure; }

bool host_has_display() { return on_x11(); }

// Works only before the backend is settled, so it has to come ahead of the first call that reaches
// on_x11.
void host_use_headless_windows() {
    if (backend == Backend::UNDECIDED) backend = Backend::HEADLESS;
}

WindowHandle host_open_window(const HostWindowSpec& spec, void* user) {
    if (on_x11()) {
        WindowHandle handle = x11_open_window(spec, user);
        if (handle) x11_users[handle] = user;
        return handle;
    }
    // Handles count up and are not given out again when a window closes, so an old handle does not
    // come to mean a newer window.
    WindowHandle handle = next_handle++;
    HeadlessWindow& w = windows[handle];
    w.user = user;
    w.x = spec.x;
    w.y = spec.y;
    w.title = spec.title ? spec.title : "";
    // A screen larger than the largest backing image is not to be had.
    resize_screen(&w, std::min(spec.width, 65535), std::min(spec.height, 65535));
    return handle;
}

void host_destroy_window(WindowHandle window) {
    if (on_x11()) {
        auto it = x11_users.find(window);
        if (it == x11_users.end()) return;
        void* user = it->second;
        // The entry goes before DESTROY is sent, so if the procedure asks to destroy the same
        // window again, that call finds nothing and returns. The user pointer was copied first
        // because erasing ends the iterator.
        x11_users.erase(it);
        deliver_user(user, WindowMessage{WindowMessageKind::DESTROY});
        x11_destroy_window(window);
        return;
    }
    if (!find_window(window)) return;
    // The window must still be in the map here, since deliver looks up its user pointer there.
    // This also lets the procedure query the window while it handles DESTROY.
    deliver(window, WindowMessage{WindowMessageKind::DESTROY});
    windows.erase(window);
    pending.erase(std::remove_if(pending.begin(), pending.end(), [&](const auto& p) { return p.first == window; }),
                  pending.end());
}

// Copies a rectangle, leaving out the pixels that fall outside the window. The stride counts
// pixels, not bytes. The source position is not checked, so the caller must see that every pixel
// that lands in the window lies within its image.
void host_blit(WindowHandle window, const uint32_t* pixels, int32_t stride, int32_t x, int32_t y, int32_t width,
               int32_t height, int32_t source_x, int32_t source_y) {
    if (on_x11()) return x11_blit(window, pixels, stride, x, y, width, height, source_x, source_y);
    HeadlessWindow* w = find_window(window);
    if (!w) return;
    for (int32_t j = 0; j < height; ++j) {
        int32_t dy = y + j;
        if (dy < 0 || dy >= w->height) continue;
        for (int32_t i = 0; i < width; ++i) {
            // With x = -2 and width 5, the turns for i = 0 and 1 are skipped, and i = 2 puts
            // source column source_x + 2 into column 0 of the window.
            int32_t dx = x + i;
            if (dx < 0 || dx >= w->width) continue;
            // Only the low 24 bits are kept, so a test can compare colours whatever the top byte
            // held.
            w->screen[(size_t)dy * w->width + dx] = pixels[(size_t)(source_y + j) * stride + source_x + i] & 0xFFFFFF;
        }
    }
}

void host_set_title(WindowHandle window, const char* title) {
    if (on_x11()) return x11_set_title(window, title);
    if (HeadlessWindow* w = find_window(window)) w->title = title ? title : "";
}

void host_move_window(WindowHandle window, int32_t x, int32_t y) {
    if (on_x11()) return x11_move_window(window, x, y);
    HeadlessWindow* w = find_window(window);
    if (!w) return;
    // The new position is stored before MOVE is sent.
    w->x = x;
    w->y = y;
    WindowMessage m{WindowMessageKind::MOVE};
    m.x = x;
    m.y = y;
    deliver(window, m);
}

// dx and dy are changes to the size, not a new size: a 200 x 100 window given -50 and 20 becomes
// 150 x 120.
void host_resize_window(WindowHandle window, int32_t dx, int32_t dy) {
    if (on_x11()) return x11_resize_window(window, dx, dy);
    HeadlessWindow* w = find_window(window);
    if (!w) return;
    resize_screen(w, w->width + dx, w->height + dy);
    WindowMessage m{WindowMessageKind::SIZE};
    // The size is read back from the window because resize_screen stops at 0, so the message
    // carries what was really set.
    m.x = w->width;
    m.y = w->height;
    deliver(window, m);
}

void host_focus_window(WindowHandle window) {
    if (on_x11()) x11_focus_window(window);
}

// Without a display, only codes 0 and 2 have an effect, and that is just the message; no state is
// recorded.
void host_show_window(WindowHandle window, int code) {
    if (on_x11()) return x11_show_window(window, code);
    if (!find_window(window)) return;
    if (code == 0) deliver(window, WindowMessage{WindowMessageKind::MINIMIZED});
    else if (code == 2) deliver(window, WindowMessage{WindowMessageKind::MAXIMIZED});
}

bool host_client_size(WindowHandle window, int32_t* width, int32_t* height) {
    if (on_x11()) return x11_client_size(window, width, height);
    HeadlessWindow* w = find_window(window);
    // For an unknown window the outputs are left as they were.
    if (!w) return false;
    *width = w->width;
    *height = w->height;
    return true;
}

void host_screen_size(int32_t* width, int32_t* height) {
    if (on_x11()) return x11_screen_size(width, height);
    *width = 1024;
    *height = 768;
}

void host_pointer_position(WindowHandle window, int32_t* x, int32_t* y) {
    if (on_x11()) return x11_pointer_position(window, x, y);
    HeadlessWindow* w = find_window(window);
    *x = w ? w->pointer_x : 0;
    *y = w ? w->pointer_y : 0;
}

void host_set_window_timer(WindowHandle window, bool on) {
    if (on_x11()) return x11_set_window_timer(window, on);
    if (HeadlessWindow* w = find_window(window)) w->timer = on;
}

void host_dispatch_window_messages() {
    // Tests the backend directly instead of calling on_x11, so that dispatching before any window
    // exists does not open the display or settle the choice.
    if (backend == Backend::X11) x11_dispatch(deliver_user);
    while (!pending.empty()) {
        // The message is copied and taken off the queue before delivery, because the procedure may
        // inject more or destroy a window, and both change the queue. Messages added meanwhile are
        // delivered in this same call.
        auto [window, message] = pending.front();
        pending.pop_front();
        deliver(window, message);
    }
}

bool headless_screen(WindowHandle window, std::vector<uint32_t>* pixels, int32_t* width, int32_t* height) {
    HeadlessWindow* w = find_window(window);
    if (!w) return false;
    *pixels = w->screen;
    *width = w->width;
    *height = w->height;
    return true;
}

void headless_inject(WindowHandle window, const WindowMessage& message) {
    HeadlessWindow* w = find_window(window);
    if (!w) return;
    switch (message.kind) {
    case WindowMessageKind::MOUSE_MOVE: case WindowMessageKind::LEFT_DOWN: case WindowMessageKind::LEFT_DOUBLE:
    case WindowMessageKind::LEFT_UP: case WindowMessageKind::RIGHT_DOWN: case WindowMessageKind::RIGHT_DOUBLE:
    case WindowMessageKind::RIGHT_UP:
        // The pointer moves at injection, not at delivery, so host_pointer_position gives the
        // newest position while earlier messages are still waiting.
        w->pointer_x = message.x;
        w->pointer_y = message.y;
        break;
    default: break;
    }
    pending.emplace_back(window, message);
}

bool headless_timer_running(WindowHandle window) {
    HeadlessWindow* w = find_window(window);
    return w && w->timer;
}

// The pointer leads into the window's own title and holds only until the title is set again or the
// window is destroyed.
const char* headless_title(WindowHandle window) {
    HeadlessWindow* w = find_window(window);
    return w ? w->title.c_str() : nullptr;
}
