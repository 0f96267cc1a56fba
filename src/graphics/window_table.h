// The window table and the GUI roots: 256 slots, each none or the block of one
// window record; the slot number is the window number events carry. Opening
// a record reads the window face's options and sizes its backing image.
#pragma once

#include "graphics/window_record.h"

enum GuiRoot : uint32_t {
    GUI_WINDOW_TABLE = 0, GUI_ENGAGED_FACE_PATH, GUI_OVER_FACE_PATH, GUI_HIT_PATH, GUI_ENGAGED_FACE,
    GUI_OVER_FACE, GUI_RATE_LIST, GUI_ROOT_COUNT
};

// Made once (by init-view-system, or by the first use).
void ensure_gui_roots();
Value* gui_root(GuiRoot which);

WindowRecord* window_record_at(uint32_t slot);  // null for a free slot
uint32_t open_window_count();
// Halts with the boot message for a full table or bad options (slot freed first).
WindowRecord* open_window_record(const Value* face);
void free_window_slot(WindowRecord* record);
void set_window_size(WindowRecord* record, const Value* face);
// Raises face-reused for a face already attached to a window (so a pane
// cycle ends there).
void attach_face_tree(WindowRecord* record, const Value* face, const Value* parent);
bool record_has_face(const WindowRecord* record, const Value* face);
// Registers (refresh set) or removes the face's timer rate (show.cpp).
void update_face_rate(WindowRecord* record, const Value* face, bool refresh);
WindowRecord* find_face_window(const Value* face);

// The screen side of a window (the host backend sets it): copies backing-image
// pixels to the window's screen.
using ScreenBlit = void (*)(const WindowRecord* record, int32_t px, int32_t py, int32_t pw, int32_t ph);
void set_screen_blit(ScreenBlit blit);
// Called when the last window record is freed (the GUI event queue empties).
using LastWindowFreed = void (*)();
void set_last_window_freed(LastWindowFreed hook);
