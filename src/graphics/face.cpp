// Reading faces from native code.
#include "graphics/face.h"
#include "core/context.h"
#include "core/symbols.h"

namespace {

// Decides whether a value can be read as a face and fetches object fields by position or by name.
// get_face_object does the checking; face_field and face_shown do none, so they need a face that
// it has accepted.
uint32_t pane_symbol() {
    static uint32_t canon = symbol_canon(intern_word("pane"));
    return canon;
}

}  // namespace

const Value* get_face_object(const Value* value) {
    if (is_any_word_type(val_type(value))) {
        // An unbound word has no value to look up, so it is no face.
        if (!is_word_bound(value)) return nullptr;
        value = word_value_cell(value);
    }
    if (val_type(value) != T_OBJECT) return nullptr;
    Frame* f = frm(val_object_frame(value));
    // Native code reads every field by position, so a shorter object is no face.
    if (frame_length(f) <= FF_FIELD_COUNT) return nullptr;
    if (val_word_canon(frame_key(f, FF_PANE)) != pane_symbol()) return nullptr;
    if (val_type(frame_value(f, FF_OFFSET)) != T_PAIR || val_type(frame_value(f, FF_SIZE)) != T_PAIR) return nullptr;
    return value;
}

Value* face_field(const Value* face, uint32_t field) { return frame_value(frm(val_object_frame(face)), field); }

Value* object_field(const Value* object, const char* name) {
    if (val_type(object) != T_OBJECT) return nullptr;
    Frame* f = frm(val_object_frame(object));
    int i = context_index_of_symbol(f, symbol_canon(intern_word(name)));
    // Fields count from 1, so an index of 0 or less means the name was not found.
    return i > 0 ? frame_value(f, (uint32_t)i) : nullptr;
}

bool face_shown(const Value* face) {
    const Value* v = face_field(face, FF_SHOWQ);
    return !is_none(v) && !(val_type(v) == T_LOGIC && !val_logic(v));
}
