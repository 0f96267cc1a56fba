// The face compositor: visible regions, damage, rendering a face tree into a
// window's backing image through the damage region, the flush to the screen,
// and rendering a face into a new image.
#pragma once

#include "graphics/window_record.h"

struct FaceRect {
    int32_t x = 0, y = 0, width = 0, height = 0;
};

FaceRect get_face_window_offset(const Value* face);  // x, y only
FaceRect get_face_draw_size(const WindowRecord* record, const Value* face);  // width, height only
bool face_is_opaque(const Value* face);
// A new region; the caller frees it.
Region* compute_face_region(const WindowRecord* record, const Value* face, bool keep_children, bool whole_siblings);
void damage_face_area(WindowRecord* record, const Value* face);
bool call_face_redraw(const Value* face, const char* action, int32_t x, int32_t y);
void render_face(WindowRecord* record, const Value* face, int32_t x, int32_t y);
void redraw_gui_window(WindowRecord* record);
// An image! of the face as it looks (none for a non-face), in the general result cell.
Value* face_to_image(const Value* face);
