// Native windows over neutral messages. The window procedure (written once,
// in src/graphics/window_proc.cpp) gets every input of a window as a
// `WindowMessage`; a backend makes the windows and feeds it. Without a
// display the headless backend is used: each window is an in-memory screen
// that tests read and into which they inject messages.
#pragma once

#include <cstdint>
#include <vector>

using WindowHandle = uint32_t;  // 0: none

enum class WindowMessageKind : uint8_t {
    PAINT, ACTIVATE, DEACTIVATE, SIZE, MINIMIZED, MAXIMIZED, MOVE, ENTER_SIZE_MOVE, EXIT_SIZE_MOVE,
    CLOSE, DESTROY, TIMER, CHAR, SPECIAL_KEY, DELETE_KEY, MOUSE_MOVE, LEFT_DOWN, LEFT_DOUBLE, LEFT_UP,
    RIGHT_DOWN, RIGHT_DOUBLE, RIGHT_UP, MOUSE_LEAVE, WHEEL
};

// The special keys a window reports (the words the events carry).
enum class SpecialKey : uint8_t {
    NONE, UP, DOWN, LEFT, RIGHT, HOME, END, PAGE_UP, PAGE_DOWN, INSERT, F1
    // F1 + n is the function key n + 1, up to F12
};

struct WindowMessage {
    WindowMessageKind kind;
    int32_t x = 0, y = 0;     // the mouse position, the new size or the client position
    uint32_t character = 0;   // CHAR
    uint8_t special = 0;      // SPECIAL_KEY: SpecialKey::F1 + n for the function keys
    int32_t wheel_delta = 0;  // WHEEL: 120 a notch, positive away from the user
    bool shift = false, control = false;
};

enum WindowStyle : uint32_t { WS_NO_TITLE = 0x1, WS_NO_BORDER = 0x2, WS_RESIZABLE = 0x4 };

struct HostWindowSpec {
    int32_t x, y, width, height;  // client area on the screen
    const char* title;
    uint32_t style;
    WindowHandle owner;
};

// The window procedure: gets the user pointer given when the window opened.
using WindowProcedure = void (*)(void* user, const WindowMessage& message);
void set_window_procedure(WindowProcedure procedure);

bool host_has_display();
// Keeps windows headless even with a display (tests that inject input).
void host_use_headless_windows();
WindowHandle host_open_window(const HostWindowSpec& spec, void* user);
void host_destroy_window(WindowHandle window);
// Copies pixels (32-bit words, B G R and an ignored byte) to the window.
void host_blit(WindowHandle window, const uint32_t* pixels, int32_t stride, int32_t x, int32_t y, int32_t width,
               int32_t height, int32_t source_x, int32_t source_y);
void host_set_title(WindowHandle window, const char* title);
void host_move_window(WindowHandle window, int32_t x, int32_t y);
void host_resize_window(WindowHandle window, int32_t dx, int32_t dy);
void host_focus_window(WindowHandle window);
void host_show_window(WindowHandle window, int code);  // 0 minimize, 1 restore, 2 maximize
bool host_client_size(WindowHandle window, int32_t* width, int32_t* height);
void host_screen_size(int32_t* width, int32_t* height);
// The pointer in the window's client coordinates.
void host_pointer_position(WindowHandle window, int32_t* x, int32_t* y);
// A repeating 20 ms timer whose ticks arrive as TIMER messages.
void host_set_window_timer(WindowHandle window, bool on);
// Delivers what the backend holds for its windows (called by the pump).
void host_dispatch_window_messages();

// ---- the headless backend, for tests -----------------------------------------------------------

// The window's screen: width x height words, or false for no such window.
bool headless_screen(WindowHandle window, std::vector<uint32_t>* pixels, int32_t* width, int32_t* height);
// Queues a message for the window as if the user had done it; the pointer
// follows the mouse messages. Delivered by host_dispatch_window_messages.
void headless_inject(WindowHandle window, const WindowMessage& message);
bool headless_timer_running(WindowHandle window);
const char* headless_title(WindowHandle window);
