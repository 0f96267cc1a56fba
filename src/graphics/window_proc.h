// The window host's language side: native windows for window records, and
// the window procedure that turns a window's neutral messages into events.
// It never evaluates language code: it only posts events.
#pragma once

#include "graphics/window_record.h"

void init_window_host();
// The screen face's size from the screen (called by init-view-system).
void init_screen_metrics();
void open_gui_window(WindowRecord* record, const char* title, const WindowRecord* owner);
void destroy_gui_window(WindowRecord* record);
void set_window_timer(WindowRecord* record, bool on);
void set_gui_window_title(WindowRecord* record, const char* title);
uint32_t window_handle_of(const WindowRecord* record);  // 0 when none
