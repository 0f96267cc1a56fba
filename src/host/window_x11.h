// The Xlib window backend (used when a display can be opened). Its
// functions mirror the host window interface of window_host.h.
#pragma once

#include "host/window_host.h"

bool x11_open_display();  // false: no display (the headless backend serves)
WindowHandle x11_open_window(const HostWindowSpec& spec, void* user);
void x11_destroy_window(WindowHandle window);
void x11_blit(WindowHandle window, const uint32_t* pixels, int32_t stride, int32_t x, int32_t y, int32_t width,
              int32_t height, int32_t source_x, int32_t source_y);
void x11_set_title(WindowHandle window, const char* title);
void x11_move_window(WindowHandle window, int32_t x, int32_t y);
void x11_resize_window(WindowHandle window, int32_t dx, int32_t dy);
void x11_focus_window(WindowHandle window);
void x11_show_window(WindowHandle window, int code);
bool x11_client_size(WindowHandle window, int32_t* width, int32_t* height);
void x11_screen_size(int32_t* width, int32_t* height);
void x11_set_window_timer(WindowHandle window, bool on);
void x11_pointer_position(WindowHandle window, int32_t* x, int32_t* y);
// Reads what the X connection holds and hands each message to `deliver`.
void x11_dispatch(void (*deliver)(void* user, const WindowMessage& message));
