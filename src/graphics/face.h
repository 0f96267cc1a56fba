// The face object as native code reads it: the fields of system/standard/face
// by position (their order is fixed by the graphics component's script), and
// the sub-objects edge, font, para and feel by name.
#pragma once

#include "core/value.h"

#include <cstdint>

enum FaceField : uint32_t {
    FF_TYPE = 1, FF_OFFSET, FF_SIZE, FF_SPAN, FF_PANE, FF_TEXT, FF_COLOR, FF_IMAGE, FF_EFFECT, FF_DATA,
    FF_EDGE, FF_FONT, FF_PARA, FF_FEEL, FF_SAVED_AREA, FF_RATE, FF_SHOWQ, FF_OPTIONS, FF_PARENT_FACE,
    FF_OLD_OFFSET, FF_OLD_SIZE, FF_LINE_LIST, FF_CHANGES, FF_FACE_FLAGS, FF_ACTION, FF_FIELD_COUNT = FF_ACTION
};

// Face coordinates and sizes are cut to +-2^28 and edge sizes to +-2^16 as
// they are read, so that sums along a face tree never overflow.
constexpr int64_t FACE_COORD_LIMIT = int64_t(1) << 28;
constexpr int64_t FACE_EDGE_LIMIT = int64_t(1) << 16;
inline int32_t clamp_coord(int64_t v, int64_t limit = FACE_COORD_LIMIT) {
    return (int32_t)(v < -limit ? -limit : v > limit ? limit : v);
}
inline int32_t pair_x(const Value* pair) { return clamp_coord(val_pair_x(pair)); }
inline int32_t pair_y(const Value* pair) { return clamp_coord(val_pair_y(pair)); }

// The face object of a value (an object, or a word bound to one) or null: an
// object whose fifth field is named `pane` and whose offset and size are pairs.
const Value* get_face_object(const Value* value);
inline bool is_face(const Value* value) { return get_face_object(value) != nullptr; }
Value* face_field(const Value* face, uint32_t field);
// A field of an object found by name, or null (also for a non-object).
Value* object_field(const Value* object, const char* name);
// show? counts as true unless it is none or false.
bool face_shown(const Value* face);
