// The GUI event queue (a rooted block of event! cells, oldest first) and the
// two devices the view component registers: `event`, the queue seen as a port,
// and `clipboard`, the clipboard's text seen as a port.
#pragma once

#include "graphics/window_record.h"

enum GuiEventType : uint8_t {
    EVT_DOWN = 0, EVT_ALT_DOWN, EVT_UP, EVT_ALT_UP, EVT_MOVE, EVT_KEY, EVT_SCROLL_LINE, EVT_SCROLL_PAGE,
    EVT_TIME, EVT_CLOSE, EVT_RESIZE, EVT_OFFSET, EVT_ACTIVE, EVT_INACTIVE, EVT_SHOW, EVT_HIDE,
    EVT_MINIMIZE, EVT_MAXIMIZE
};
constexpr uint8_t EVENT_FLAG_SHIFT = 0x10, EVENT_FLAG_CONTROL = 0x20, EVENT_FLAG_DOUBLE_CLICK = 0x40;

// x and y are window pixels (scaled to logical units here), or the wheel count.
void post_gui_event(const WindowRecord* record, uint8_t type, uint8_t character, uint8_t special_key,
                    int32_t x, int32_t y, uint8_t flags, uint32_t time);
uint32_t gui_event_count();
bool take_gui_event(Value* out);  // the oldest, or false when the queue is empty
void clear_gui_event_queue();
void set_gui_activity();

// The clipboard's text: the X selection with a display, in process without one.
void set_clipboard_text(const uint8_t* bytes, uint32_t length);
Series* get_clipboard_text();
