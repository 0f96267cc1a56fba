// The native side of a window record. The record's values (face, face list,
// backing image, sizes, options) live in a block of the window table, where
// the collector sees them; the scale factors and the clip and damage regions,
// which are not values, live here, one per table slot.
#pragma once

#include "core/value.h"
#include "graphics/region.h"

#include <cstdint>

constexpr uint32_t WINDOW_SLOTS = 256;

// Cells of a record's block.
enum WindowCell : uint32_t {
    WR_FACE = 0, WR_FACE_LIST, WR_HANDLE, WR_FLAGS, WR_IMAGE, WR_OFFSET, WR_PIXEL_SIZE, WR_LOGICAL_SIZE,
    WR_X_SCALE, WR_Y_SCALE, WR_REGIONS, WR_CAPTURE, WR_TIMER, WR_PARENT, WR_MIN_SIZE, WR_CELL_COUNT
};

enum WindowFlag : int32_t {
    WF_OPEN = 0x1, WF_ACTIVE = 0x2, WF_RESIZE = 0x4, WF_NO_TITLE = 0x8, WF_NO_BORDER = 0x10,
    WF_LEAVE_TRACKING = 0x20, WF_ALL_OVER = 0x40, WF_TIMER = 0x80, WF_ACTIVATE_ON_SHOW = 0x100,
    WF_SIZE_MOVE = 0x200, WF_RESIZE_PENDING = 0x400
};

struct WindowRecord {
    uint32_t slot = 0;
    bool in_use = false;
    double x_scale = 1, y_scale = 1;
    Region* clip = nullptr;
    Region* damage = nullptr;
};

// The record's cells in the window table (valid until the table changes).
Value* window_cells(const WindowRecord* record);
// Copies backing-image pixels (px, py, pw, ph) to the record's screen.
void blit_to_window(const WindowRecord* record, int32_t px, int32_t py, int32_t pw, int32_t ph);
