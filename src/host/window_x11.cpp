// Xlib windows. X errors are reported to a handler that ignores them, so a
// request on a window the server already dropped never ends the process.
// The connection's descriptor is watched by the one poll loop.
#include "host/window_x11.h"
#include "host/event_loop.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

namespace {

// Both the X connection and the timer descriptor are watched under this one message, because
// x11_dispatch looks at both each time it runs.
constexpr uint32_t MSG_X11 = 0x720;  // the connection has events
constexpr unsigned long DOUBLE_CLICK_MS = 500;

// Null until x11_open_display succeeds. Window handles exist only after that, so functions that
// look a window up first need no test of their own.
Display* display = nullptr;
Atom delete_atom;

// width, height, x and y hold the last geometry the server reported, or the requested one until
// the first ConfigureNotify. x11_dispatch compares against them to decide whether a SIZE or MOVE
// message is due.
struct XWindowState {
    Window window;
    void* user;
    int32_t width, height, x, y;
    Time last_press = 0;
    bool timer = false;
};
std::map<WindowHandle, XWindowState> windows;
// Starts at 1 because handle 0 means no window. A destroyed window's handle is not handed out
// again by the next open, so a stale handle simply fails the lookup in find.
WindowHandle next_handle = 1;

int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// One 20 ms timer descriptor serves every window whose timer runs; it is
// watched by the wait loop only while some window needs it.
int timer_fd = -1;
bool timer_watched = false;

// Brings the shared timer in line with the windows' timer flags; call it after a flag changes or a
// window goes. Each call with a running timer sets the period anew, so a second window starting
// its timer also restarts the 20 ms wait of the first.
void update_timer() {
    bool any = false;
    for (auto& [h, s] : windows) any |= s.timer;
    if (any && timer_fd < 0) timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    // Reached with a negative descriptor when no window has needed a timer yet or creation failed.
    // The next call that finds a timer flag set tries to create it again.
    if (timer_fd < 0) return;
    // An all-zero itimerspec disarms the timer. The descriptor itself stays open and is reused
    // when a window next needs it.
    itimerspec spec{};
    if (any) spec.it_interval.tv_nsec = spec.it_value.tv_nsec = 20 * 1000 * 1000;
    timerfd_settime(timer_fd, 0, &spec, nullptr);
    if (any && !timer_watched) watch_descriptor(timer_fd, POLLIN, MSG_X11);
    if (!any && timer_watched) unwatch_descriptor(timer_fd);
    timer_watched = any;
}

// The pointer stays good while other windows are opened or destroyed, since std::map does not move
// its entries; it dies only when this window's own entry is erased.
XWindowState* find(WindowHandle h) {
    auto it = windows.find(h);
    return it == windows.end() ? nullptr : &it->second;
}

// Maps an X window id back to our handle. Events still queued for a window that was already
// destroyed find no entry here, and x11_dispatch drops them. The handle is written only on a hit.
XWindowState* find_x(Window w, WindowHandle* handle) {
    for (auto& [h, s] : windows)
        if (s.window == w) { *handle = h; return &s; }
    return nullptr;
}

bool special_key(KeySym sym, uint8_t* special) {
    switch (sym) {
    case XK_Up: *special = (uint8_t)SpecialKey::UP; return true;
    case XK_Down: *special = (uint8_t)SpecialKey::DOWN; return true;
    case XK_Left: *special = (uint8_t)SpecialKey::LEFT; return true;
    case XK_Right: *special = (uint8_t)SpecialKey::RIGHT; return true;
    case XK_Home: *special = (uint8_t)SpecialKey::HOME; return true;
    case XK_End: *special = (uint8_t)SpecialKey::END; return true;
    case XK_Prior: *special = (uint8_t)SpecialKey::PAGE_UP; return true;
    case XK_Next: *special = (uint8_t)SpecialKey::PAGE_DOWN; return true;
    case XK_Insert: *special = (uint8_t)SpecialKey::INSERT; return true;
    default:
        // The keysyms F1 to F12 are consecutive, as are the codes from SpecialKey::F1 on. F5 is
        // XK_F1 + 4, and with SpecialKey::F1 at 10 it is reported as 14.
        if (sym >= XK_F1 && sym <= XK_F12) { *special = (uint8_t)((uint8_t)SpecialKey::F1 + (sym - XK_F1)); return true; }
        return false;
    }
}

}  // namespace

// May be called repeatedly: once connected it returns true at once. An unset or empty DISPLAY
// counts as no display and no connection is tried.
bool x11_open_display() {
    if (display) return true;
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return false;
    display = XOpenDisplay(nullptr);
    if (!display) return false;
    XSetErrorHandler(ignore_x_error);
    delete_atom = XInternAtom(display, "WM_DELETE_WINDOW", False);
    watch_descriptor(ConnectionNumber(display), POLLIN, MSG_X11);
    return true;
}

WindowHandle x11_open_window(const HostWindowSpec& spec, void* user) {
    if (!display) return 0;
    int screen = DefaultScreen(display);
    // X refuses a window with a zero width or height, so each is raised to at least 1. The clamped
    // size is also what the map records.
    unsigned width = spec.width > 0 ? (unsigned)spec.width : 1, height = spec.height > 0 ? (unsigned)spec.height : 1;
    XSetWindowAttributes attributes{};
    // Override-redirect keeps the window manager away from the window, so it gets no title bar or
    // frame.
    attributes.override_redirect = (spec.style & WS_NO_TITLE) ? True : False;
    // The server sends only the event kinds selected here, so a new case in x11_dispatch may need
    // its mask added. ClientMessage needs none, and StructureNotifyMask is what brings
    // ConfigureNotify.
    attributes.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask |
                            StructureNotifyMask | FocusChangeMask | LeaveWindowMask;
    Window w = XCreateWindow(display, RootWindow(display, screen), spec.x, spec.y, width, height, 0,
                             CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask,
                             &attributes);
    if (!w) return 0;
    // Asks the window manager to send a ClientMessage when the user closes the window. Without it,
    // closing would usually cut the whole X connection.
    XSetWMProtocols(display, w, &delete_atom, 1);
    XStoreName(display, w, spec.title ? spec.title : "");
    XSizeHints hints{};
    // Window managers often choose a place themselves unless the position is marked as given by
    // the user or program.
    hints.flags = PPosition | USPosition;
    hints.x = spec.x;
    hints.y = spec.y;
    // Equal minimum and maximum sizes tell the window manager that the user may not resize the
    // window: a 300 x 200 window gets 300 x 200 for both.
    if (!(spec.style & WS_RESIZABLE)) {
        hints.flags |= PMinSize | PMaxSize;
        hints.min_width = hints.max_width = (int)width;
        hints.min_height = hints.max_height = (int)height;
    }
    XSetWMNormalHints(display, w, &hints);
    XMapRaised(display, w);
    XFlush(display);
    WindowHandle handle = next_handle++;
    // The entry is in place before x11_dispatch can read the first Expose or ConfigureNotify of
    // the new window; without it those events would be dropped.
    windows[handle] = XWindowState{w, user, (int32_t)width, (int32_t)height, spec.x, spec.y};
    return handle;
}

void x11_destroy_window(WindowHandle window) {
    XWindowState* s = find(window);
    if (!s) return;
    XDestroyWindow(display, s->window);
    XFlush(display);
    // The entry must go before update_timer runs, so that this window's flag no longer counts. If
    // it was the last with a timer, the timer is disarmed and unwatched. The pointer s is invalid
    // from here on.
    windows.erase(window);
    update_timer();
}

void x11_blit(WindowHandle window, const uint32_t* pixels, int32_t stride, int32_t x, int32_t y, int32_t width,
              int32_t height, int32_t source_x, int32_t source_y) {
    XWindowState* s = find(window);
    if (!s || width <= 0 || height <= 0) return;
    int screen = DefaultScreen(display);
    // The pixels are 32-bit words that go out unconverted, so a screen of lower depth gets nothing
    // drawn.
    if (DefaultDepth(display, screen) < 24) return;
    // XDestroyImage frees the data with free(), so the copy comes from malloc.
    char* data = static_cast<char*>(std::malloc((size_t)width * (size_t)height * 4));
    if (!data) return;
    // stride counts words, not bytes, and the caller must keep the source rectangle inside the
    // pixels, as nothing clips it. With stride 100, source_x 10 and source_y 2, row j = 1 starts
    // at word 3 * 100 + 10 = 310.
    for (int32_t j = 0; j < height; ++j)
        std::memcpy(data + (size_t)j * width * 4, pixels + (size_t)(source_y + j) * stride + source_x, (size_t)width * 4);
    XImage* image = XCreateImage(display, DefaultVisual(display, screen), (unsigned)DefaultDepth(display, screen),
                                 ZPixmap, 0, data, (unsigned)width, (unsigned)height, 32, width * 4);
    // Until the image exists the copy still belongs to this function; afterwards XDestroyImage
    // frees both together.
    if (!image) { std::free(data); return; }
    XPutImage(display, s->window, DefaultGC(display, screen), image, 0, 0, x, y, (unsigned)width, (unsigned)height);
    XDestroyImage(image);
    XFlush(display);
}

void x11_set_title(WindowHandle window, const char* title) {
    if (XWindowState* s = find(window)) { XStoreName(display, s->window, title ? title : ""); XFlush(display); }
}

void x11_move_window(WindowHandle window, int32_t x, int32_t y) {
    if (XWindowState* s = find(window)) { XMoveWindow(display, s->window, x, y); XFlush(display); }
}

void x11_resize_window(WindowHandle window, int32_t dx, int32_t dy) {
    XWindowState* s = find(window);
    if (!s) return;
    // dx and dy are changes to the recorded size, and a result below 1 becomes 1: width 50 with dx
    // -80 asks for 1. The record is not touched here; it follows when ConfigureNotify arrives in
    // x11_dispatch, which then reports SIZE.
    int32_t w = s->width + dx, h = s->height + dy;
    XResizeWindow(display, s->window, (unsigned)(w > 0 ? w : 1), (unsigned)(h > 0 ? h : 1));
    XFlush(display);
}

void x11_focus_window(WindowHandle window) {
    if (XWindowState* s = find(window)) { XRaiseWindow(display, s->window); XFlush(display); }
}

void x11_show_window(WindowHandle window, int code) {
    XWindowState* s = find(window);
    if (!s) return;
    if (code == 0) XIconifyWindow(display, s->window, DefaultScreen(display));
    else XMapRaised(display, s->window);
    XFlush(display);
}

// Answers from the recorded size without asking the server. For an unknown window the outputs are
// left unwritten.
bool x11_client_size(WindowHandle window, int32_t* width, int32_t* height) {
    XWindowState* s = find(window);
    if (!s) return false;
    *width = s->width;
    *height = s->height;
    return true;
}

// Call only after x11_open_display has returned true, since no window lookup stands before the use
// of the connection.
void x11_screen_size(int32_t* width, int32_t* height) {
    int screen = DefaultScreen(display);
    *width = DisplayWidth(display, screen);
    *height = DisplayHeight(display, screen);
}

void x11_pointer_position(WindowHandle window, int32_t* x, int32_t* y) {
    *x = *y = 0;
    XWindowState* s = find(window);
    if (!s) return;
    Window root, child;
    int rx, ry, wx, wy;
    unsigned mask;
    // XQueryPointer returns false when the pointer is on another screen than the window; the
    // result then stays 0, 0.
    if (XQueryPointer(display, s->window, &root, &child, &rx, &ry, &wx, &wy, &mask)) { *x = wx; *y = wy; }
}

void x11_set_window_timer(WindowHandle window, bool on) {
    XWindowState* s = find(window);
    // Setting the state it already has must not reach update_timer, which would restart the period
    // for every ticking window.
    if (!s || s->timer == on) return;
    s->timer = on;
    update_timer();
}

// Delivers a pending timer tick first, then drains the X queue. Messages reach `deliver`
// synchronously, so a handler may call back into the functions above while this loop runs.
void x11_dispatch(void (*deliver)(void* user, const WindowMessage& message)) {
    if (!display) return;
    uint64_t expirations = 0;
    // The descriptor is non-blocking, so the read fails when no tick is due. It also resets the
    // expiry count: after 60 ms without a dispatch it reads 3, yet each ticking window gets a
    // single TIMER.
    if (timer_fd >= 0 && read(timer_fd, &expirations, sizeof expirations) == (ssize_t)sizeof expirations) {
        // The receivers are gathered before the first delivery, because a handler may destroy a
        // window and so erase an entry from the map being walked.
        std::vector<void*> ticking;
        for (auto& [h, s] : windows)
            if (s.timer) ticking.push_back(s.user);
        for (void* user : ticking) deliver(user, WindowMessage{WindowMessageKind::TIMER});
    }
    // XPending flushes our requests and reads what has arrived without waiting, so XNextEvent is
    // called only when an event is there and does not block.
    while (XPending(display)) {
        XEvent e;
        XNextEvent(display, &e);
        WindowHandle handle;
        XWindowState* s = find_x(e.xany.window, &handle);
        if (!s) continue;
        void* user = s->user;
        WindowMessage m{WindowMessageKind::PAINT};
        bool post = true;
        switch (e.type) {
        // An uncovered area arrives as a run of Expose events whose count falls to 0; only the
        // last one causes a PAINT.
        case Expose: post = e.xexpose.count == 0; break;
        case ButtonPress:
        case ButtonRelease: {
            bool press = e.type == ButtonPress;
            m.x = e.xbutton.x;
            m.y = e.xbutton.y;
            m.shift = e.xbutton.state & ShiftMask;
            m.control = e.xbutton.state & ControlMask;
            unsigned b = e.xbutton.button;
            // X reports the wheel as buttons 4 (away from the user) and 5. Each notch gives a
            // press and a release, so only the press is posted.
            if (b == 4 || b == 5) {
                post = press;
                m.kind = WindowMessageKind::WHEEL;
                m.wheel_delta = b == 4 ? 120 : -120;
            } else if (b == 1) {
                if (press) {
                    // Server times in milliseconds: presses at 1000 and 1400 are 400 apart, so the
                    // second is LEFT_DOUBLE. last_press then becomes 0, which makes a third press
                    // at 1600 a plain LEFT_DOWN instead of another double.
                    bool twice = s->last_press && e.xbutton.time - s->last_press < DOUBLE_CLICK_MS;
                    m.kind = twice ? WindowMessageKind::LEFT_DOUBLE : WindowMessageKind::LEFT_DOWN;
                    s->last_press = twice ? 0 : e.xbutton.time;
                } else {
                    m.kind = WindowMessageKind::LEFT_UP;
                }
            } else if (b == 3) {
                m.kind = press ? WindowMessageKind::RIGHT_DOWN : WindowMessageKind::RIGHT_UP;
            } else {
                post = false;
            }
            break;
        }
        case MotionNotify:
            m.kind = WindowMessageKind::MOUSE_MOVE;
            m.x = e.xmotion.x;
            m.y = e.xmotion.y;
            m.shift = e.xmotion.state & ShiftMask;
            m.control = e.xmotion.state & ControlMask;
            break;
        case LeaveNotify: m.kind = WindowMessageKind::MOUSE_LEAVE; break;
        case FocusIn: m.kind = WindowMessageKind::ACTIVATE; break;
        case FocusOut: m.kind = WindowMessageKind::DEACTIVATE; break;
        case KeyPress: {
            char text[8];
            KeySym sym;
            int n = XLookupString(&e.xkey, text, sizeof text, &sym, nullptr);
            m.shift = e.xkey.state & ShiftMask;
            m.control = e.xkey.state & ControlMask;
            uint8_t special;
            // The key symbol is tested before the text because Delete also yields a character,
            // 127. Control combinations arrive as control characters, Ctrl+C as 3, and a modifier
            // pressed alone yields no text and posts nothing.
            if (sym == XK_Delete) m.kind = WindowMessageKind::DELETE_KEY;
            else if (special_key(sym, &special)) { m.kind = WindowMessageKind::SPECIAL_KEY; m.special = special; }
            else if (n > 0) { m.kind = WindowMessageKind::CHAR; m.character = (uint8_t)text[0]; }
            else post = false;
            break;
        }
        case ConfigureNotify:
            // One ConfigureNotify can mean a new size, a new position, both or neither, so the
            // messages are delivered here and the common delivery below is turned off. The record
            // is updated first, so a handler that asks x11_client_size gets the new size.
            if (e.xconfigure.width != s->width || e.xconfigure.height != s->height) {
                s->width = e.xconfigure.width;
                s->height = e.xconfigure.height;
                m.kind = WindowMessageKind::SIZE;
                m.x = s->width;
                m.y = s->height;
                deliver(user, m);
            }
            if (e.xconfigure.x != s->x || e.xconfigure.y != s->y) {
                s->x = e.xconfigure.x;
                s->y = e.xconfigure.y;
                m.kind = WindowMessageKind::MOVE;
                m.x = s->x;
                m.y = s->y;
                deliver(user, m);
            }
            post = false;
            break;
        case ClientMessage:
            // The first data word names the protocol. CLOSE is only a request: the window stays
            // until x11_destroy_window is called.
            post = (Atom)e.xclient.data.l[0] == delete_atom;
            m.kind = WindowMessageKind::CLOSE;
            break;
        default: post = false; break;
        }
        if (post) deliver(user, m);
    }
}
